#include "abuse_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;

long StatusValueKb(const std::string& status, const std::string& key) {
  const size_t at = status.find(key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long>(0, left));
}

// The Content-Length of a reply head, 0 when absent.
size_t ContentLength(std::string_view head) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
      return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

ProcFigures Figures(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = ReadFile(proc + "/status");
  ProcFigures figures;
  figures.rss_kb = StatusValueKb(status, "VmRSS");
  figures.peak_kb = StatusValueKb(status, "VmHWM");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++figures.fds;
  }
  return figures;
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void RaiseDescriptorLimit(unsigned long count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) limit.rlim_max = count;
  if (limit.rlim_cur < count) limit.rlim_cur = count;
  setrlimit(RLIMIT_NOFILE, &limit);
}

Socket::Socket(int port) { fd_ = ConnectLoopback(port); }

Socket::~Socket() { Close(); }

void Socket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Socket::SendAll(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<HttpReply> Socket::ReadReply(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t length = ContentLength(std::string_view(pending_).substr(0, head_end));
      if (pending_.size() >= head_end + 4 + length) {
        std::optional<HttpReply> reply = ParseReply(pending_.substr(0, head_end + 4 + length));
        pending_.erase(0, head_end + 4 + length);
        return reply;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool Socket::WaitClosed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string SignedRequestBytes(const Signer& signer, const std::string& body, bool keep_alive) {
  std::string bytes = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
  if (!keep_alive) bytes += "Connection: close\r\n";
  for (const auto& [name, value] : signer.Headers("/ciconfig", body)) {
    bytes += name + ": " + value + "\r\n";
  }
  return bytes + "\r\n" + body;
}

Fixture::Fixture(int files, size_t file_size) {
  std::map<std::string, std::optional<std::string>> tree;
  for (int i = 0; i < files; ++i) {
    std::string content = "# workflow " + std::to_string(i) + "\n";
    while (content.size() < file_size) content += "steps: [build, test, deploy]\n";
    content.resize(file_size);
    tree["workflows/web/push/w" + std::to_string(i) + ".yaml"] = content;
  }
  remote_.Commit(tree);
  key_ = std::make_unique<KeyEndpoint>(signer_.PublicKeyPem());
  service_ = std::make_unique<Service>(data_.path() + "/clone", remote_.path(), key_->url(),
                                       EnvChanges{{"PLUGIN_DEBUG", std::nullopt}});
  if (!service_->WaitReady(std::chrono::seconds(60))) {
    ADD_FAILURE() << "service did not start\n" << service_->process().out();
  }
}

Fixture::~Fixture() = default;

std::optional<HttpReply> Fixture::Post() {
  Socket socket(port());
  if (!socket.ok()) return std::nullopt;
  if (!socket.SendAll(SignedRequestBytes(signer_, RequestBody("web", "push"), false))) {
    return std::nullopt;
  }
  return socket.ReadReply();
}

ProcFigures Fixture::SettleTowards(const ProcFigures& idle, long rss_tolerance_kb, int fd_tolerance,
                                   Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  ProcFigures now = Figures(pid());
  while (Clock::now() < deadline) {
    if (now.rss_kb <= idle.rss_kb + rss_tolerance_kb && now.fds <= idle.fds + fd_tolerance) break;
    std::this_thread::sleep_for(Millis(100));
    now = Figures(pid());
  }
  return now;
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * samples.size()));
  return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace ciconfig::testing
