#include "http/request_budget.h"

#include <algorithm>

namespace ciconfig::http {

bool RequestBudget::Take(uint64_t bytes) {
  uint64_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > shared_bytes_ || used > shared_bytes_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void RequestBudget::Give(uint64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

bool Reservation::Cover(uint64_t bytes) {
  if (bytes <= covered()) return true;
  const uint64_t more = bytes - reserved_;
  if (!budget_.Take(more)) return false;
  held_.fetch_add(more, std::memory_order_relaxed);
  reserved_ = bytes;
  return true;
}

void Reservation::Lower(uint64_t bytes) {
  if (bytes <= free_bytes_) bytes = 0;
  if (bytes < reserved_) GiveBack(reserved_ - bytes);
}

uint64_t Reservation::covered() const { return std::max(reserved_, free_bytes_); }

void Reservation::Release() { GiveBack(reserved_); }

void Reservation::GiveBack(uint64_t bytes) {
  if (bytes == 0) return;
  budget_.Give(bytes);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  reserved_ -= bytes;
}

}  // namespace ciconfig::http
