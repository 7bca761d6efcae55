// Request IDs: ULIDs (48-bit Unix time in milliseconds, then 80 random bits) whose text sorts
// in the order the IDs were made. One process-wide source behind a lock; NewRequestID may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace ciconfig::endpoint {

// The 16 bytes of an ID, big-endian.
using Ulid = std::array<uint8_t, 16>;

// Makes IDs that strictly increase. Not cryptographic: the random part only keeps IDs of
// different processes apart.
class UlidSource {
 public:
  explicit UlidSource(uint64_t seed);

  // A new ID made at `unix_ms`. In a new millisecond the random part is fresh; in the same
  // millisecond as the last ID it is the last one plus a random 1..2^32-1. A millisecond
  // before the last one (the clock stepped back) counts as the last one, so IDs never
  // decrease.
  Ulid Next(uint64_t unix_ms);

 private:
  std::mutex mu_;
  std::mt19937_64 random_;  // guarded by mu_
  uint64_t last_ms_ = 0;    // guarded by mu_
  uint64_t last_high_ = 0;  // top 16 of the 80 random bits; guarded by mu_
  uint64_t last_low_ = 0;   // low 64 of the 80 random bits; guarded by mu_
  bool any_ = false;        // guarded by mu_
};

// The 26-character Crockford base32 text of `id`, in lower case.
std::string UlidText(const Ulid& id);

// A new request ID's text from the process-wide source, which is seeded with the time in
// nanoseconds when first used.
std::string NewRequestID();

}  // namespace ciconfig::endpoint
