// A TCP relay on 127.0.0.1 in front of a server on another loopback port, with a gate: while
// the gate is closed, new connections are accepted and held, unanswered, until it opens. It
// makes a pull last exactly as long as a test needs, without timing anything. Stopped and
// joined on destruction; every wait has a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ciconfig::testing {

class GatedProxy {
 public:
  explicit GatedProxy(int upstream_port);
  ~GatedProxy();
  GatedProxy(const GatedProxy&) = delete;
  GatedProxy& operator=(const GatedProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted from now on are held.
  void Close();
  // Held connections go on to the server, and new ones pass at once.
  void Open();
  // Waits until `count` connections are held at once; false on time-out.
  bool WaitHeld(size_t count, std::chrono::milliseconds timeout);

 private:
  void Accept();
  void Relay(int client);

  const int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;                 // guarded by mu_
  size_t held_ = 0;                  // guarded by mu_
  std::vector<std::thread> relays_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace ciconfig::testing
