/*
 * Keeps at most one current timer wait behind a limit that may move, and closes the socket once
 * the latest limit has passed.
 */
#include "http/timed_socket.h"

#include <boost/system/error_code.hpp>

namespace ciconfig::http {

void TimedSocket::expires_at(Clock::time_point limit) {
  limit_ = limit;
  if (!armed_ || limit < timer_.expiry()) Arm(limit);
}

void TimedSocket::close() {
  // Cancelling cannot recall a handler already queued to run, so the count moves on and that
  // handler finds its number out of date.
  ++wait_;
  armed_ = false;
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TimedSocket::Arm(Clock::time_point at) {
  armed_ = true;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), wait = ++wait_](const boost::system::error_code&) {
    const std::shared_ptr<TimedSocket> self = weak.lock();
    if (!self || wait != self->wait_) return;
    self->armed_ = false;
    if (Clock::now() < self->limit_) {
      // The limit moved on since the timer was set.
      self->Arm(self->limit_);
      return;
    }
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

}  // namespace ciconfig::http
