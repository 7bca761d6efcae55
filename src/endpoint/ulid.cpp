#include "endpoint/ulid.h"

#include <chrono>

namespace ciconfig::endpoint {
namespace {

constexpr uint64_t kHighMask = 0xFFFF;            // 16 bits above the low 64 random bits
constexpr uint64_t kTimeMask = (1ull << 48) - 1;  // 48 bits of milliseconds

}  // namespace

UlidSource::UlidSource(uint64_t seed) : random_(seed) {}

Ulid UlidSource::Next(uint64_t unix_ms) {
  std::lock_guard lock(mu_);
  unix_ms &= kTimeMask;
  bool fresh = !any_ || unix_ms > last_ms_;
  if (!fresh) {
    std::uniform_int_distribution<uint64_t> increment(1, 0xFFFFFFFFull);
    const uint64_t step = increment(random_);
    const uint64_t low = last_low_ + step;
    const uint64_t high = last_high_ + (low < last_low_ ? 1 : 0);
    if (high > kHighMask) {
      // The random part is exhausted for this millisecond: move on to the next one.
      unix_ms = last_ms_ + 1;
      fresh = true;
    } else {
      unix_ms = last_ms_;
      last_low_ = low;
      last_high_ = high;
    }
  }
  if (fresh) {
    last_low_ = random_();
    last_high_ = random_() & kHighMask;
  }
  any_ = true;
  last_ms_ = unix_ms;

  Ulid id{};
  for (int i = 0; i < 6; ++i) id[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  id[6] = static_cast<uint8_t>(last_high_ >> 8);
  id[7] = static_cast<uint8_t>(last_high_);
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<uint8_t>(last_low_ >> (8 * (7 - i)));
  return id;
}

std::string UlidText(const Ulid& id) {
  static constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  // 26 characters of 5 bits cover 130 bits: the first one carries the top 3 bits of the ID.
  // Taken from the lowest bits up, from the ID as two 64-bit halves.
  uint64_t high = 0;
  uint64_t low = 0;
  for (size_t i = 0; i < 8; ++i) {
    high = high << 8 | id[i];
    low = low << 8 | id[8 + i];
  }
  std::string text(26, '0');
  for (size_t c = 26; c-- > 0;) {
    text[c] = kAlphabet[low & 31];
    low = low >> 5 | high << 59;
    high >>= 5;
  }
  return text;
}

std::string NewRequestID() {
  using namespace std::chrono;
  static UlidSource source(static_cast<uint64_t>(
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()));
  const auto now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  return UlidText(source.Next(static_cast<uint64_t>(now_ms.count())));
}

}  // namespace ciconfig::endpoint
