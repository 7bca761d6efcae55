/*
 * Serves loopback connections one after another on a background thread: it reads up to the blank
 * line ending the request head, records the target, then sends the stored reply or a 404. The
 * constructor listens before it starts the thread, so clients can connect once it returns. Test
 * threads share the target list under a mutex, and an atomic flag, checked between short polls,
 * ends the thread.
 */
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace ciconfig::testing {
namespace {

constexpr int kPollMillis = 100;
constexpr auto kReadLimit = std::chrono::seconds(5);

}  // namespace

std::string CannedReply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Canned\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra_headers + "\r\n" + body;
}

CannedServer::CannedServer(std::map<std::string, std::string> replies)
    : replies_(std::move(replies)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so bind picks a free one and getsockname writes it back into
  // addr.
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

CannedServer::~CannedServer() {
  stop_ = true;
  // Join first: closing the descriptor earlier would let the thread poll a closed or reused
  // number.
  thread_.join();
  close(listen_fd_);
}

std::vector<std::string> CannedServer::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void CannedServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void CannedServer::Answer(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (stop_ || std::chrono::steady_clock::now() > deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next is at 6, giving the two
  // characters "/a".
  const size_t start = head.find(' ') + 1;
  const std::string target = head.substr(start, head.find(' ', start) - start);
  {
    // Recorded before the reply is sent, so a client that has its reply will find its target in
    // targets().
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  const auto it = replies_.find(target);
  const std::string reply = it != replies_.end() ? it->second : CannedReply(404, "");
  size_t sent = 0;
  while (sent < reply.size()) {
    // A send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace ciconfig::testing
