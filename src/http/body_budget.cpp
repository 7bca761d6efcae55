/*
 * Charges larger bodies to one shared atomic counter, by the growth at each step, and returns the
 * total on release.
 */
#include "http/body_budget.h"

#include <algorithm>

namespace ciconfig::http {

bool BodyBudget::Take(uint64_t bytes) {
  uint64_t used = in_use_.load(std::memory_order_relaxed);
  do {
    // Subtracting only after the first test keeps the arithmetic from wrapping.
    if (bytes > shared_bytes_ || used > shared_bytes_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(uint64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BodyReservation::Cover(uint64_t bytes) {
  if (bytes <= covered()) return true;
  // With 64 bytes free, growing to 100 and then 150 takes 100, then 50.
  if (!budget_.Take(bytes - reserved_)) return false;
  reserved_ = bytes;
  return true;
}

uint64_t BodyReservation::covered() const { return std::max(reserved_, budget_.free_bytes()); }

void BodyReservation::Release() {
  if (reserved_ == 0) return;
  budget_.Give(reserved_);
  // Zeroed so that the destructor's Release gives nothing back twice.
  reserved_ = 0;
}

}  // namespace ciconfig::http
