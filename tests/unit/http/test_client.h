// A blocking HTTP client connection on loopback for the server tests: sends raw bytes and
// reads replies one at a time, so tests can drive keep-alive, pipelining and closes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support.h"

namespace ciconfig::testing {

class TestConnection {
 public:
  explicit TestConnection(int port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the peer refused them.
  bool Send(const std::string& bytes);
  // Reads one complete reply framed by Content-Length (none means an empty body, as for
  // a HEAD reply, when `head` is set); nullopt on time-out or close before it is complete.
  std::optional<HttpReply> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                     bool head = false);
  // Reads until `text` has arrived; false on time-out or close.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the peer closes the connection (end of file or reset), discarding data.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Whether the peer has closed or reset the connection, without reading what it sent.
  bool PeerClosed() const;
  // Bytes received but not yet consumed.
  const std::string& pending() const { return buffer_; }

 private:
  // Receives more bytes into buffer_; false on time-out, end of file or error.
  bool Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace ciconfig::testing
