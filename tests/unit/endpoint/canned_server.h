// A small HTTP server for tests on 127.0.0.1: one thread answers each connection with the
// canned reply for the request's target (404 when there is none) and closes it. Stopped and
// joined on destruction; every wait has a time limit.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ciconfig::testing {

// A raw HTTP/1.1 reply with Content-Length and Connection: close.
std::string CannedReply(int status, const std::string& body, const std::string& extra_headers = "");

class CannedServer {
 public:
  // `replies` maps request targets, as sent, to raw replies.
  explicit CannedServer(std::map<std::string, std::string> replies);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request targets received so far, in order.
  std::vector<std::string> targets() const;

 private:
  void Serve();
  void Answer(int fd);

  std::map<std::string, std::string> replies_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace ciconfig::testing
