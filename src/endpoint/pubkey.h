// The CI server's Ed25519 public key: fetched over HTTP at start-up and again on a reload
// signal, parsed from its PEM form, and held as the key in use. Fetching may be called from
// any thread; the key in use is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <forward_list>
#include <mutex>
#include <string>

#include "common/error.h"

namespace ciconfig::endpoint {

using PublicKey = std::array<uint8_t, 32>;

// A PEM key is a few hundred bytes and the CI server answers at once: a reply beyond these
// limits is not a key worth waiting for, and fails like any other fetch.
struct KeyFetchLimits {
  uint64_t max_body_bytes = 64 * 1024;
  // The whole fetch, connecting included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Fetches "<woodpecker_url>/api/signature/public-key" and returns the raw reply body. Only a
// reply with status 200 counts; redirects are followed within the origin (scheme, host and
// port) of the URL alone.
Result<std::string> FetchPubKey(const std::string& woodpecker_url,
                                const KeyFetchLimits& limits = {});
// Reads `body` as one PEM block labelled "PUBLIC KEY", with nothing but white space around it,
// and returns its Ed25519 key.
Result<PublicKey> ParsePubKey(const std::string& body);
// Both, for the CI server at `woodpecker_url`.
Result<PublicKey> GetPubKey(const std::string& woodpecker_url, const KeyFetchLimits& limits = {});

// The key that requests are verified against. Replaced whole: a reader gets either the old
// key or the new one, never a mix. Reading takes no lock, as every request reads it: a key
// once in use is kept, not freed, for as long as this object, so a reference to it stays
// valid while a reload replaces it (a key is 32 bytes and changes rarely).
class CurrentKey {
 public:
  explicit CurrentKey(const PublicKey& key) : keys_{key}, current_(&keys_.front()) {}
  CurrentKey(const CurrentKey&) = delete;
  CurrentKey& operator=(const CurrentKey&) = delete;

  const PublicKey& Get() const { return *current_.load(std::memory_order_acquire); }
  // Puts `key` in use; true when it differs from the key it replaces.
  bool Replace(const PublicKey& key) {
    std::lock_guard lock(mu_);
    if (key == *current_.load(std::memory_order_relaxed)) return false;
    keys_.push_front(key);
    current_.store(&keys_.front(), std::memory_order_release);
    return true;
  }

 private:
  std::mutex mu_;                      // serialises replacements
  std::forward_list<PublicKey> keys_;  // every key put in use, the newest first; guarded by mu_
  std::atomic<const PublicKey*> current_;
};

}  // namespace ciconfig::endpoint
