// The periodic refresh under stress: a rescan while requests keep coming never shows a
// request half of one scan and half of another; a remote that becomes unreachable after
// start-up ends the process with status 2 and its message on standard error; and with
// --on-pull-failure=keep-serving a remote that accepts connections and never answers ends its
// cycle after the silence limit, while requests and probes are answered throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "abuse_support.h"
#include "git_servers.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The port of "git://127.0.0.1:<port>/<repo>".
int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

// A TCP relay on loopback to `target_port`. Connections from the `hold_from`-th on (counting
// from 0) wait, accepted but not relayed, until Release().
class HoldingRelay {
 public:
  HoldingRelay(int target_port, int hold_from) : target_(target_port), hold_from_(hold_from) {
    const LoopbackListener listener = ListenOnLoopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HoldingRelay() {
    stop_ = true;
    Release();
    acceptor_.join();
    for (auto& t : relays_) t.join();
    close(listen_fd_);
  }

  int port() const { return port_; }

  // Waits until `count` connections have arrived.
  bool WaitForConnections(int count, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
  }

  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int index;
      {
        std::lock_guard lock(mu_);
        index = accepted_++;
        cv_.notify_all();
      }
      relays_.emplace_back([this, client, index] { Relay(client, index); });
    }
  }

  void Relay(int client, int index) {
    if (index >= hold_from_) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, seconds(60), [&] { return !held_; });
    }
    Socket upstream(target_);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
    char buf[65536];
    const auto deadline = Clock::now() + seconds(60);
    while (upstream.ok() && !stop_ && Clock::now() < deadline) {
      if (poll(fds, 2, 100) <= 0) continue;
      bool done = false;
      for (int from = 0; from < 2 && !done; ++from) {
        if (!(fds[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(fds[from].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = send(fds[1 - from].fd, buf + sent, n - sent, MSG_NOSIGNAL);
          if (m <= 0) {
            done = true;
            break;
          }
          sent += m;
        }
      }
      if (done) break;
    }
    close(client);
  }

  int target_;
  int hold_from_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  bool held_ = true;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

constexpr int kFiles = 300;

// Every workflow file carries the marker of its scan, "scan: A" or "scan: B".
std::map<std::string, std::optional<std::string>> ScanFiles(char marker) {
  std::map<std::string, std::optional<std::string>> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string content = "scan: " + std::string(1, marker) + "\n";
    content += std::string(4000, '#') + "\n";
    files["workflows/web/push/f" + std::to_string(i) + ".yaml"] = content;
  }
  return files;
}

// 'A' or 'B' for a reply that holds every file of one scan, 'M' for a mix, 'F' otherwise.
char Classify(const std::optional<HttpReply>& reply) {
  if (!reply || reply->status != 200) return 'F';
  const size_t a = Count(reply->body, "scan: A"), b = Count(reply->body, "scan: B");
  if (a == kFiles && b == 0) return 'A';
  if (b == kFiles && a == 0) return 'B';
  return a + b == kFiles ? 'M' : 'F';
}

TEST(RefreshUnderLoad, ARescanDuringRequestsNeverMixesTwoScans) {
  TempDir dir;
  UpstreamRepo upstream(dir.path());
  upstream.Commit(ScanFiles('A'));
  GitDaemon daemon(dir.path());
  // The start-up sync passes; the first refresh cycle's pull waits until the load runs.
  HoldingRelay relay(PortOf(daemon.Url("upstream.git")), /*hold_from=*/1);
  const std::string url = "git://127.0.0.1:" + std::to_string(relay.port()) + "/upstream.git";
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  TempDir data;
  Service service(data.path() + "/clone", url, key.url(),
                  EnvChanges{{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(service.WaitReady(seconds(60))) << service.process().out();
  ASSERT_TRUE(relay.WaitForConnections(2, seconds(30)));

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> sequences(6);
  std::vector<std::thread> clients;
  for (size_t c = 0; c < sequences.size(); ++c) {
    clients.emplace_back([&, c] {
      while (!stop) {
        const char kind = Classify(SignedPost(service.port(), signer, RequestBody("web", "push")));
        std::lock_guard lock(mu);
        sequences[c] += kind;
      }
    });
  }
  std::this_thread::sleep_for(seconds(1));
  upstream.Commit(ScanFiles('B'));
  relay.Release();
  const bool rescanned = [&] {
    const auto deadline = Clock::now() + seconds(30);
    while (Clock::now() < deadline) {
      if (Count(service.process().out(), "workflows cache has been updated") >= 2) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }();
  std::this_thread::sleep_for(seconds(1));
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(rescanned) << service.process().out() << service.process().err();

  size_t a = 0, b = 0;
  for (const std::string& sequence : sequences) {
    SCOPED_TRACE(sequence);
    EXPECT_EQ(sequence.find_first_of("MF"), std::string::npos);
    // Once a client has seen the new scan, it never sees the old one again.
    const size_t first_b = sequence.find('B');
    if (first_b != std::string::npos) {
      EXPECT_EQ(sequence.find('A', first_b), std::string::npos);
    }
    a += Count(sequence, "A");
    b += Count(sequence, "B");
  }
  std::cout << "replies from the first scan " << a << ", from the second " << b << "\n";
  EXPECT_GT(a, 0u);
  EXPECT_GT(b, 0u);
  EXPECT_TRUE(service.process().running());
}

TEST(RefreshUnderLoad, RemoteUnreachableAfterStartUpEndsTheProcessWithStatusTwo) {
  struct Case {
    std::string name;
    bool daemon;  // pull over git:// from a daemon that is stopped; else a local path moved away
  };
  for (const Case& c : {Case{"git daemon stopped", true}, Case{"local remote moved away", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UpstreamRepo upstream(dir.path());
    upstream.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
    auto daemon = c.daemon ? std::make_unique<GitDaemon>(dir.path()) : nullptr;
    const std::string url = c.daemon ? daemon->Url("upstream.git") : upstream.path();
    Signer signer;
    KeyEndpoint key(signer.PublicKeyPem(), /*held=*/true);
    TempDir data;
    Service service(data.path() + "/clone", url, key.url());
    ASSERT_TRUE(key.WaitForRequest(seconds(30))) << service.process().out();
    if (c.daemon) {
      daemon.reset();
    } else {
      std::filesystem::rename(upstream.path(), upstream.path() + ".moved");
    }
    key.Release();
    const std::optional<int> status = service.process().Wait(seconds(30));
    ASSERT_TRUE(status) << service.process().out();
    EXPECT_EQ(*status, 2);
    const std::string err = service.process().err();
    EXPECT_EQ(err.rfind("failed to pull repository: ", 0), 0u) << err;
    EXPECT_GT(err.find('\n'), std::string("failed to pull repository: ").size()) << err;
    EXPECT_EQ(service.process().out().find("server has been shutdown"), std::string::npos);
  }
}

// A socket listening on 127.0.0.1:`port` that never accepts: the kernel completes each
// connection, and nobody ever answers on it.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 16) == 0;
  }
  ~SilentListener() { close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(KeepServingUnderASilentRemote, TheCycleEndsAfterTheSilenceLimitAndRequestsAreAnswered) {
  constexpr char kSecret[] = "silence";
  TempDir dir;
  UpstreamRepo upstream(dir.path());
  const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  auto daemon = std::make_unique<GitDaemon>(dir.path());
  const int port = daemon->port();
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  TempDir data;
  const int ops_port = FreePort();
  Service service(data.path() + "/clone", daemon->Url("upstream.git"), key.url(),
                  EnvChanges{{"PLUGIN_DEBUG", "true"},
                             {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                             {"APP_SERVE_HOOK_SECRET", kSecret},
                             {"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}});
  ASSERT_TRUE(service.WaitReady(seconds(60))) << service.process().out();
  ASSERT_TRUE(service.process().WaitForOutput("already up-to-date, no update", seconds(30)));

  daemon.reset();
  auto silent = std::make_unique<SilentListener>(port);
  ASSERT_TRUE(silent->listening());
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v2]\n"}});
  const std::string body = PushPayload("refs/heads/main");
  const auto started = Clock::now();
  ASSERT_EQ(PostHook(ops_port, HubSigned(kSecret, body), body)->status, 202);
  // While the pull waits: the status shows it, the probes pass, the old commit serves.
  namespace json = boost::json;
  json::value status;
  for (int i = 0; i < 300; ++i) {
    const auto reply = HttpRequest(ops_port, "GET", "/status");
    boost::system::error_code error;
    if (reply) status = json::parse(reply->body, error);
    if (!error && status.is_object() && status.at("pull_in_progress").is_object()) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(status.is_object() && status.at("pull_in_progress").is_object()) << status;
  EXPECT_EQ(status.at("pull_in_progress").at("trigger"), "hook") << status;
  EXPECT_TRUE(status.at("pull_in_progress").at("started_at").is_string());
  for (const char* probe : {"/readyz", "/healthz"}) {
    const auto reply = HttpRequest(ops_port, "GET", probe);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << probe;
  }
  int answered = 0;
  while (Clock::now() - started < seconds(100)) {
    const auto reply = SignedPost(service.port(), signer, RequestBody("web", "push"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    ASSERT_EQ(reply->Header("X-Workflows-Revision"), first);
    ++answered;
    std::this_thread::sleep_for(milliseconds(500));
  }

  constexpr char kFailed[] = "failed to refresh workflows, the workflows in service stay";
  ASSERT_TRUE(service.process().WaitForOutput(kFailed, seconds(120))) << service.process().out();
  const auto took = std::chrono::duration_cast<seconds>(Clock::now() - started);
  const std::string log = StripColours(service.process().out());
  EXPECT_NE(log.find(std::string(kFailed) +
                     "\n  ├─ error: failed to pull repository: failed to read from 127.0.0.1: no "
                     "data within 120 seconds\n  ├─ kind: unreachable\n  ├─ trigger: hook\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(
      WaitForMetric(ops_port, "ciconfig_refresh_failures_total{kind=\"unreachable\"}", "1"));
  std::cout << "the silent remote's cycle failed after " << took.count() << " s; " << answered
            << " requests answered meanwhile\n";

  silent.reset();
  daemon = std::make_unique<GitDaemon>(dir.path(), port);
  ASSERT_EQ(PostHook(ops_port, HubSigned(kSecret, body), body)->status, 202);
  EXPECT_TRUE(WaitUntilServed(service.port(), signer, "v2")) << service.process().out();
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace ciconfig::testing
