// A connection's TCP socket with one time limit at a time, for the server's read, write and
// idle limits. The limit is a time that the connection moves as it goes; the timer behind it
// is set again only when the limit moves before the time it is set for, or when it fires
// before the limit. A keep-alive connection whose requests arrive whole and whose replies fit
// the socket thus costs no timer operation per request, only one wake-up per limit's length.
// When the limit passes, the socket closes, which ends the operation waiting on it and any
// later one. Used on the connection's own event loop only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace ciconfig::http {

class TimedSocket : public std::enable_shared_from_this<TimedSocket> {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  explicit TimedSocket(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  Socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The time by which the next operations must be done. Must be called on an object owned by
  // a shared_ptr.
  void expires_at(Clock::time_point limit);
  void expires_after(Clock::duration within) { expires_at(Clock::now() + within); }

  // Cancels the limit and closes the socket.
  void close();

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void Arm(Clock::time_point at);

  Socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point limit_ = Clock::time_point::max();
  bool armed_ = false;  // a wait on timer_ is pending
  uint64_t wait_ = 0;   // counts the waits; only the latest one acts
};

}  // namespace ciconfig::http
