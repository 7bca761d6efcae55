/*
 * Relays loopback connections to one upstream port through a gate that can hold them. An acceptor
 * thread gives each client its own relay thread, which waits at the gate, then connects upstream
 * and copies bytes both ways until one side ends. The gate state and held count sit under mu_;
 * changed_ wakes the relays and WaitHeld.
 */
#include "gated_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace ciconfig::testing {
namespace {

constexpr int kPollMs = 50;
constexpr auto kLongestHold = std::chrono::seconds(60);

// Copies what `from` has to `to`; false when `from` has ended or either side failed.
bool Forward(int from, int to) {
  char buffer[16 * 1024];
  const ssize_t n = recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE.
    const ssize_t m = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

GatedProxy::GatedProxy(int upstream_port) : upstream_port_(upstream_port) {
  const LoopbackListener listener = ListenOnLoopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { Accept(); });
}

GatedProxy::~GatedProxy() {
  stop_ = true;
  changed_.notify_all();
  // The acceptor goes first, so that relays_ can't grow after the swap; the joins then run without
  // mu_, which a held relay needs to leave its wait.
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    relays.swap(relays_);
  }
  for (std::thread& relay : relays) relay.join();
  close(listen_fd_);
}

void GatedProxy::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
}

void GatedProxy::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  changed_.notify_all();
}

bool GatedProxy::WaitHeld(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void GatedProxy::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void GatedProxy::Relay(int client) {
  {
    std::unique_lock lock(mu_);
    // The gate is checked once per connection, so Close leaves running relays alone; after
    // kLongestHold the client goes through even with the gate closed.
    if (!open_) {
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, kLongestHold, [this] { return open_ || stop_.load(); });
      --held_;
    }
  }
  const int server = stop_ ? -1 : ConnectLoopback(upstream_port_);
  bool client_open = true;
  bool server_open = server >= 0;
  while (!stop_ && client_open && server_open) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, kPollMs) <= 0) continue;
    if (p[0].revents != 0) client_open = Forward(client, server);
    if (p[1].revents != 0) server_open = Forward(server, client);
  }
  if (server >= 0) close(server);
  close(client);
}

}  // namespace ciconfig::testing
