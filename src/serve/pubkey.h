// The CI server's Ed25519 public key: fetched over HTTP at start-up and again on a reload
// signal, parsed from its PEM form, and held as the key in use. Fetching may be called from
// any thread; the key in use is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"

namespace ciconfig::serve {

using PublicKey = std::array<uint8_t, 32>;

// A PEM key is a few hundred bytes and the CI server answers at once: a reply beyond these
// limits is not a key worth waiting for, and fails like any other fetch.
struct KeyFetchLimits {
  uint64_t max_body_bytes = 64 * 1024;
  // The whole fetch, connecting included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Fetches "<woodpecker_url>/api/signature/public-key" and returns the raw reply body.
Result<std::string> FetchPubKey(const std::string& woodpecker_url,
                                const KeyFetchLimits& limits = {});
// Finds the first PEM block of `body` and returns its Ed25519 key.
Result<PublicKey> ParsePubKey(const std::string& body);
// Both, for the CI server at `woodpecker_url`.
Result<PublicKey> GetPubKey(const std::string& woodpecker_url, const KeyFetchLimits& limits = {});

// The key that requests are verified against. Replaced whole: a reader gets either the old
// key or the new one, never a mix.
class CurrentKey {
 public:
  explicit CurrentKey(const PublicKey& key) : key_(key) {}
  CurrentKey(const CurrentKey&) = delete;
  CurrentKey& operator=(const CurrentKey&) = delete;

  PublicKey Get() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  // Puts `key` in use; true when it differs from the key it replaces.
  bool Replace(const PublicKey& key) {
    std::lock_guard lock(mu_);
    const bool changed = key != key_;
    key_ = key;
    return changed;
  }

 private:
  mutable std::mutex mu_;
  PublicKey key_;
};

}  // namespace ciconfig::serve
