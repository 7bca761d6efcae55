// The memory that the requests of one server may hold at once while they are read: their heads
// (request line and fields, and the read buffer that holds them) and their bodies. Each part of
// a request up to a free size is always taken, so that the small requests a listener exists
// for never wait on large ones; a larger part must be covered, whole, by the budget that all
// larger parts share, reserved before its memory is taken. One budget per server; thread-safe
// (atomic counters). A reservation belongs to the one connection task that reads its request.
#pragma once

#include <atomic>
#include <cstdint>

namespace ciconfig::http {

class RequestBudget {
 public:
  explicit RequestBudget(uint64_t shared_bytes) : shared_bytes_(shared_bytes) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes `bytes` from the shared budget; false, taking nothing, when they do not fit.
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes);

 private:
  const uint64_t shared_bytes_;
  std::atomic<uint64_t> in_use_{0};
};

// One part's share of a budget (a request's head, or its body), given back when the
// reservation ends.
class Reservation {
 public:
  // `held` counts the bytes that the reservations of this kind of part hold, for the metrics;
  // it must outlive the reservation.
  Reservation(RequestBudget& budget, uint64_t free_bytes, std::atomic<uint64_t>& held)
      : budget_(budget), free_bytes_(free_bytes), held_(held) {}
  ~Reservation() { Release(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Whether the part may hold `bytes` in all: always up to the free size; beyond it only when
  // the budget covers all `bytes`, which the reservation then holds. Never shrinks the
  // reservation.
  bool Cover(uint64_t bytes);
  // The part holds no more than `bytes` any longer: what is reserved beyond gives way, all of
  // it when `bytes` is within the free size.
  void Lower(uint64_t bytes);
  // The bytes the part may hold without asking again.
  uint64_t covered() const;
  void Release();

 private:
  void GiveBack(uint64_t bytes);

  RequestBudget& budget_;
  const uint64_t free_bytes_;
  std::atomic<uint64_t>& held_;
  uint64_t reserved_ = 0;
};

}  // namespace ciconfig::http
