// The memory that the request bodies of one server may hold at once. A body up to the free
// size is always taken, so that the small requests a listener exists for never wait on large
// ones; a larger body must be covered, whole, by the budget that all larger bodies share,
// reserved before its bytes arrive. One budget per server; thread-safe (one atomic counter).
// A reservation belongs to the one connection task that reads its request.
#pragma once

#include <atomic>
#include <cstdint>

namespace ciconfig::http {

class BodyBudget {
 public:
  // `in_use` counts the bytes reserved; it must outlive the budget.
  BodyBudget(uint64_t free_bytes, uint64_t shared_bytes, std::atomic<uint64_t>& in_use)
      : free_bytes_(free_bytes), shared_bytes_(shared_bytes), in_use_(in_use) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  uint64_t free_bytes() const { return free_bytes_; }
  // Takes `bytes` from the shared budget; false, taking nothing, when they do not fit.
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes);

 private:
  const uint64_t free_bytes_;
  const uint64_t shared_bytes_;
  std::atomic<uint64_t>& in_use_;
};

// One request body's share of a budget, given back when the reservation ends.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { Release(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Whether the body may hold `bytes` in all: always up to the free size; beyond it only when
  // the budget covers all `bytes`, which the reservation then holds. A reservation never
  // shrinks until it is released.
  bool Cover(uint64_t bytes);
  // The bytes the body may hold without asking again.
  uint64_t covered() const;
  void Release();

 private:
  BodyBudget& budget_;
  uint64_t reserved_ = 0;
};

}  // namespace ciconfig::http
