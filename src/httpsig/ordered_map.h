// Keys with their values in the order of first appearance, each key once: the parameters and
// dictionaries of structured fields, and the tables the signature base keeps of a request's
// fields and query. Keys come from clients, and one request may carry a hundred thousand, so
// beyond a few of them an index of their positions answers each store and lookup in constant
// time; it hashes under a key drawn once per process (KeyedHash), so no client can choose keys
// that collide. A value, like any object, belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpsig/keyed_hash.h"

namespace ciconfig::httpsig {

template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) Set(entry.first, entry.second);
  }

  // Stores `value` under `key`: after the others for a new key, in its place for a known one.
  void Set(std::string key, V value) {
    const uint64_t hash = Prepare(key);
    Set(std::move(key), std::move(value), hash);
  }

  // The hash under which Set(key, value, hash) stores `key`, with the memory it probes first
  // fetched ahead: a parser asks before it reads the value, so the fetch overlaps that work.
  // The hash holds for this map until its next store.
  uint64_t Prepare(std::string_view key) const {
    if (!indexed()) return 0;
    const uint64_t hash = KeyedHash(key);
    __builtin_prefetch(&slots_[hash & kTagMask & (slots_.size() - 1)]);
    return hash;
  }
  void Set(std::string key, V value, uint64_t hash) {
    if (const size_t known = Position(key, hash); known != kAbsent) {
      entries_[known].second = std::move(value);
      return;
    }
    Add(std::move(key), std::move(value), hash);
  }

  // The value stored under `key`, stored first as V() when the key is new. The reference
  // holds until the next store.
  V& FindOrAdd(std::string key) {
    const uint64_t hash = Prepare(key);
    if (const size_t known = Position(key, hash); known != kAbsent) return entries_[known].second;
    return Add(std::move(key), V(), hash);
  }

  // The value stored under `key`, or nullptr.
  const V* Find(std::string_view key) const {
    const size_t at = Position(key, indexed() ? KeyedHash(key) : 0);
    return at == kAbsent ? nullptr : &entries_[at].second;
  }
  V* Find(std::string_view key) {
    return const_cast<V*>(static_cast<const OrderedMap&>(*this).Find(key));
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(size_t count) { entries_.reserve(count); }

  // Equal keys and values in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  // Up to this many keys a scan costs no more than a hash, and no index is allocated: the
  // parameters of a component or of a signature number a handful.
  static constexpr size_t kScanLimit = 8;
  static constexpr size_t kAbsent = static_cast<size_t>(-1);
  static constexpr uint64_t kTagMask = 0xffff'ffff;

  bool indexed() const { return !slots_.empty(); }

  // The position of `key`, whose hash is `hash` when indexed, or kAbsent.
  size_t Position(std::string_view key, uint64_t hash) const {
    if (!indexed()) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == key) return i;
      }
      return kAbsent;
    }
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & kTagMask;
    for (size_t s = tag & mask;; s = (s + 1) & mask) {
      const uint64_t slot = slots_[s];
      if (slot == 0) return kAbsent;
      const size_t position = (slot & kTagMask) - 1;
      if (slot >> 32 == tag && entries_[position].first == key) return position;
    }
  }

  // Appends a new key; `hash` is its hash when indexed.
  V& Add(std::string key, V value, uint64_t hash) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (indexed()) {
      if (entries_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
      Insert(hash, entries_.size() - 1);
    } else if (entries_.size() > kScanLimit) {
      Rehash(4 * kScanLimit);
    }
    return entries_.back().second;
  }

  void Insert(uint64_t hash, size_t position) {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & kTagMask;
    size_t s = tag & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = tag << 32 | (position + 1);
  }

  // Spreads the index over `capacity` slots, a power of two. A first index takes every entry;
  // a grown one takes what the old slots held, and Add then inserts the newest entry.
  void Rehash(size_t capacity) {
    std::vector<uint64_t> old(capacity, 0);
    old.swap(slots_);
    if (old.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i) Insert(KeyedHash(entries_[i].first), i);
      return;
    }
    // A slot keeps the low half of its key's hash, which is all that picks a slot.
    for (const uint64_t slot : old) {
      if (slot != 0) Insert(slot >> 32, (slot & kTagMask) - 1);
    }
  }

  std::vector<Entry> entries_;
  // Open addressing with linear probing, at most half full. A slot holds the low 32 bits of
  // its key's hash (upper half) and the key's position + 1 (lower half), or 0 when free.
  // Empty while the keys are few enough to scan.
  std::vector<uint64_t> slots_;
};

}  // namespace ciconfig::httpsig
