// Crowds that try to hold every slot of a listener at its connection cap, each client opening
// a new connection as soon as the service closes its last one: clients that send one byte of a
// head, heads sent a byte a second, whole heads whose bodies come a byte a second, clients
// that connect and send nothing, and clients that pipeline requests and never read a reply.
// The operations listener keeps 64 connections; the configuration listener is lowered to 64.
// Meanwhile health and readiness probes, scrapes, signed push hooks and signed configuration
// requests, each on a connection of its own as an orchestrator, a scraper, a git host and the
// CI server send them, must every one be answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "abuse_support.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kSecret[] = "crowd secret";
constexpr int kCap = 64;
// How long each crowd runs while the probes go on; longer than the operations listener's read
// limit, so that connections closed at their limits are part of what the probes meet.
constexpr auto kCrowdTime = seconds(4);
// A probe that gets no reply within this has not been answered. Far longer than an answer
// takes even on a loaded machine; the fault is a connection closed at once or never answered.
constexpr auto kProbeTimeout = seconds(5);

enum class Kind { kOneByte, kSlowHead, kSlowBody, kSilent, kUnreadPipeline };

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kOneByte:
      return "send one byte of a head";
    case Kind::kSlowHead:
      return "send a head a byte a second";
    case Kind::kSlowBody:
      return "send a whole head, then its body a byte a second";
    case Kind::kSilent:
      return "send nothing";
    case Kind::kUnreadPipeline:
      return "pipeline requests and read no reply";
  }
  return "";
}

// Clients that each keep one connection to a port open and open a new one as soon as the
// service closes it, driven from one thread of their own until the crowd is destroyed.
class Crowd {
 public:
  // `target` is the path of the requests they begin or pipeline.
  Crowd(int port, Kind kind, int clients, std::string target)
      : port_(port), kind_(kind), target_(std::move(target)), clients_(clients) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (Client& c : clients_) Close(c);
  }
  uint64_t connections() const { return connections_.load(); }

 private:
  struct Client {
    int fd = -1;
    bool connecting = false;
    std::string pending;  // bytes still to send
    size_t trickled = 0;  // bytes of the slow part sent so far
    Clock::time_point next_byte;
  };

  // What a client sends as soon as it is connected, and then a byte at a time.
  std::string Opening() const {
    switch (kind_) {
      case Kind::kOneByte:
        return "P";
      case Kind::kSlowHead:
      case Kind::kSilent:
        return "";
      case Kind::kSlowBody:
        return "POST " + target_ +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Content-Length: 1000\r\n\r\n";
      case Kind::kUnreadPipeline: {
        std::string requests;
        const std::string one = "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (requests.size() < 1'000'000) requests += one;
        return requests;
      }
    }
    return "";
  }
  char Trickled(size_t n) const {
    const std::string head = "POST " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    if (kind_ == Kind::kSlowHead && n < head.size()) return head[n];
    return 'a';
  }
  bool Trickles() const { return kind_ == Kind::kSlowHead || kind_ == Kind::kSlowBody; }

  void Close(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Client();
  }

  void Open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd < 0) return;
    // The crowd connects from an address of its own: the connections it churns through stay
    // in TIME_WAIT a while and use up the ephemeral ports of their source address, and the
    // probes, from 127.0.0.1, must still get one.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Close(c);
      return;
    }
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      Close(c);
      return;
    }
    c.connecting = true;
    ++connections_;
  }

  void Connected(Client& c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Close(c);
      return;
    }
    c.connecting = false;
    c.pending = Opening();
    c.next_byte = Clock::now();
  }

  // Sends what is pending; false when the connection has failed.
  static bool Flush(Client& c) {
    while (!c.pending.empty()) {
      const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.pending.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  void Run() {
    std::vector<pollfd> fds(clients_.size());
    char sink[65536];
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.fd < 0) Open(c);
        if (c.fd >= 0 && !c.connecting && Trickles() && c.pending.empty() && now >= c.next_byte) {
          c.pending += Trickled(c.trickled++);
          c.next_byte = now + seconds(1);
        }
        short events = POLLRDHUP;
        if (c.connecting || !c.pending.empty()) events |= POLLOUT;
        // A client that reads no reply only watches for the close.
        if (kind_ != Kind::kUnreadPipeline) events |= POLLIN;
        fds[i] = pollfd{c.fd, events, 0};
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        const short revents = fds[i].revents;
        if (c.fd < 0 || revents == 0) continue;
        if (c.connecting) {
          if (revents & (POLLOUT | POLLERR | POLLHUP)) Connected(c);
          if (c.fd < 0 || c.connecting) continue;
        }
        if (revents & (POLLERR | POLLHUP | POLLRDHUP)) {
          Close(c);
          continue;
        }
        if ((revents & POLLIN) && ::recv(c.fd, sink, sizeof sink, 0) <= 0) {
          Close(c);
          continue;
        }
        if (!Flush(c)) Close(c);
      }
    }
  }

  const int port_;
  const Kind kind_;
  const std::string target_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connections_{0};
  std::thread thread_;
};

// The value of the sample `series` in a metrics text, or -1.
long SampleIn(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size() + 2));
}

// What became of the crowded listener's connections while a crowd ran.
struct ListenerFigures {
  long most_open = 0;
  long evicted = 0;
  long evicted_unfinished = 0;
  long refused = 0;
};

// The answers that one kind of probe got.
struct Tally {
  int sent = 0;
  int answered = 0;
  double worst_ms = 0;
  std::string first_fault;
};

// One request on a connection of its own, with the status it should get.
struct Probe {
  std::string name;
  int port;
  std::function<std::string()> request;
  int status;
};

// The service with both listeners: the operations listener with the push hook, and the
// configuration listener lowered to the operations listener's cap.
class ListenerCrowds : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseDescriptorLimit(4096);
    remote_.Commit({{"workflows/web/push/site.yaml", "steps: [build]\n"}});
    service_ = std::make_unique<Service>(
        data_.path() + "/clone", remote_.path(), key_.url(),
        EnvChanges{{"PLUGIN_DEBUG", std::nullopt},
                   {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port_)},
                   {"APP_SERVE_HOOK_SECRET", kSecret},
                   {"APP_SERVE_MAX_CONNECTIONS", std::to_string(kCap)}});
    ASSERT_TRUE(service_->WaitReady()) << service_->process().out();
    ASSERT_TRUE(WaitForPort(ops_port_, seconds(10)));
    ASSERT_EQ(Metric(ops_port_, "ciconfig_connections_max{listener=\"ops\"}"),
              std::to_string(kCap));
    ASSERT_EQ(Metric(ops_port_, "ciconfig_connections_max{listener=\"config\"}"),
              std::to_string(kCap));
  }

  std::vector<Probe> Probes() const {
    const auto get = [](const std::string& path) {
      return [path] { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };
    };
    const auto hook = [] {
      const std::string body = PushPayload("refs/heads/main");
      std::string bytes = "POST /hooks/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
      for (const auto& [name, value] : HubSigned(kSecret, body)) {
        bytes += name + ": " + value + "\r\n";
      }
      return bytes + "\r\n" + body;
    };
    const auto configuration = [this] {
      return SignedRequestBytes(signer_, RequestBody("web", "push"), false);
    };
    return {{"health probe", ops_port_, get("/healthz"), 200},
            {"readiness probe", ops_port_, get("/readyz"), 200},
            {"scrape", ops_port_, get("/metrics"), 200},
            {"signed push hook", ops_port_, hook, 202},
            {"signed configuration request", service_->port(), configuration, 200}};
  }

  long Counter(const std::string& family, const std::string& listener) {
    const std::string value = Metric(ops_port_, family + "{listener=\"" + listener + "\"}");
    return value.empty() ? -1 : std::stol(value);
  }

  // Runs `kind` of crowd of `clients` against `listener` and sends every probe over and over
  // meanwhile; returns the tallies by probe.
  std::map<std::string, Tally> UnderCrowd(const std::string& listener, Kind kind, int clients,
                                          const std::string& target, uint64_t* opened,
                                          ListenerFigures* figures) {
    const int port = listener == "ops" ? ops_port_ : service_->port();
    std::map<std::string, Tally> tallies;
    const std::vector<Probe> probes = Probes();
    const long evicted = Counter("ciconfig_connections_evicted_total", listener);
    const long unfinished = Counter("ciconfig_connections_evicted_unfinished_total", listener);
    const long refused = Counter("ciconfig_connections_refused_total", listener);
    {
      Crowd crowd(port, kind, clients, target);
      // Long enough for the crowd to fill the listener and for its first connections to stall.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const Clock::time_point until = Clock::now() + kCrowdTime;
      while (Clock::now() < until) {
        for (const Probe& probe : probes) {
          Tally& tally = tallies[probe.name];
          ++tally.sent;
          const Clock::time_point sent = Clock::now();
          Socket socket(probe.port);
          std::optional<HttpReply> reply;
          if (socket.ok() && socket.SendAll(probe.request(), kProbeTimeout)) {
            reply = socket.ReadReply(kProbeTimeout);
          }
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
          tally.worst_ms = std::max(tally.worst_ms, ms);
          if (reply && reply->status == probe.status) {
            ++tally.answered;
            if (probe.name == "scrape") {
              figures->most_open =
                  std::max(figures->most_open,
                           SampleIn(reply->body,
                                    "ciconfig_connections_open{listener=\"" + listener + "\"}"));
            }
          } else if (tally.first_fault.empty()) {
            tally.first_fault = reply ? "status " + std::to_string(reply->status)
                                      : "no reply after " + std::to_string(ms) + " ms";
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      *opened = crowd.connections();
    }
    figures->evicted = Counter("ciconfig_connections_evicted_total", listener) - evicted;
    figures->evicted_unfinished =
        Counter("ciconfig_connections_evicted_unfinished_total", listener) - unfinished;
    figures->refused = Counter("ciconfig_connections_refused_total", listener) - refused;
    // The crowd is gone; its connections close.
    EXPECT_TRUE(WaitUntilFewOpen(listener)) << listener;
    return tallies;
  }

  bool WaitUntilFewOpen(const std::string& listener) {
    const Clock::time_point deadline = Clock::now() + seconds(30);
    while (Clock::now() < deadline) {
      const std::string open =
          Metric(ops_port_, "ciconfig_connections_open{listener=\"" + listener + "\"}");
      if (!open.empty() && std::stoi(open) <= 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Check(const std::string& listener, Kind kind, int clients, const std::string& target) {
    const std::string name = listener == "ops" ? "operations" : "configuration";
    SCOPED_TRACE(name + " listener, " + std::to_string(clients) + " clients that " +
                 KindName(kind));
    uint64_t opened = 0;
    ListenerFigures figures;
    const std::map<std::string, Tally> tallies =
        UnderCrowd(listener, kind, clients, target, &opened, &figures);
    std::ostringstream line;
    line << name << " listener, " << clients << " clients that " << KindName(kind) << " (" << opened
         << " connections; at most " << figures.most_open << " open, " << figures.evicted
         << " idle and " << figures.evicted_unfinished << " unfinished closed to make room, "
         << figures.refused << " refused):";
    for (const auto& [name, tally] : tallies) {
      line << " " << name << " " << tally.answered << "/" << tally.sent << " (worst "
           << static_cast<int>(tally.worst_ms) << " ms);";
      EXPECT_EQ(tally.answered, tally.sent) << name << ": " << tally.first_fault;
      EXPECT_GT(tally.sent, 10) << name;
    }
    std::cout << line.str() << "\n";
    // The crowd held the listener at its cap: the probes came through a full listener.
    EXPECT_GE(figures.most_open, kCap);
    EXPECT_TRUE(service_->process().running()) << service_->process().err();
  }

  const int ops_port_ = FreePort();
  WorkflowRemote remote_;
  TempDir data_;
  Signer signer_;
  KeyEndpoint key_{signer_.PublicKeyPem()};
  std::unique_ptr<Service> service_;
};

TEST_F(ListenerCrowds, NoCrowdLocksTheOperationsListener) {
  const struct {
    Kind kind;
    int clients;
    const char* target;
  } crowds[] = {
      {Kind::kOneByte, kCap, "/healthz"}, {Kind::kOneByte, 200, "/healthz"},
      {Kind::kSlowHead, 200, "/healthz"}, {Kind::kSlowBody, 200, "/hooks/push"},
      {Kind::kSilent, 200, "/healthz"},   {Kind::kUnreadPipeline, kCap, "/metrics"},
  };
  for (const auto& crowd : crowds) Check("ops", crowd.kind, crowd.clients, crowd.target);
}

TEST_F(ListenerCrowds, NoCrowdLocksTheConfigurationListener) {
  const struct {
    Kind kind;
    int clients;
    const char* target;
  } crowds[] = {
      {Kind::kOneByte, kCap, "/ciconfig"}, {Kind::kOneByte, 200, "/ciconfig"},
      {Kind::kSlowHead, 200, "/ciconfig"}, {Kind::kSlowBody, 200, "/ciconfig"},
      {Kind::kSilent, 200, "/ciconfig"},   {Kind::kUnreadPipeline, kCap, "/missing"},
  };
  for (const auto& crowd : crowds) Check("config", crowd.kind, crowd.clients, crowd.target);
}

}  // namespace
}  // namespace ciconfig::testing
