// Crowds against the real service: more idle clients than a descriptor limit of 256 allows,
// and many uploads that stall near the end of a large body, on the configuration listener and
// on the operations listener's push hook. Through all of them a signed request is answered,
// a SIGHUP still pulls, and the peak resident memory stays bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "abuse_support.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kSecret[] = "crowd secret";

// The line of a process's limits that gives its soft and hard descriptor limits.
std::string OpenFilesLimit(pid_t pid) {
  const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  const size_t at = limits.find("Max open files");
  if (at == std::string::npos) return "";
  return limits.substr(at, limits.find('\n', at) - at);
}

// `serve` run with its descriptor limit set before it starts, as a service manager sets it.
class LimitedService {
 public:
  LimitedService(int descriptors, const EnvChanges& env) {
    remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
    const std::string limit = std::to_string(descriptors);
    process = std::make_unique<Process>(
        std::vector<std::string>{"prlimit", "--nofile=" + limit + ":" + limit, "--", BinaryPath(),
                                 "serve", "--data-dir", data.path() + "/clone", "--repository",
                                 remote.path(), "--woodpecker-url", key->url(), "-H", "127.0.0.1",
                                 "-p", std::to_string(port)},
        env);
  }
  bool WaitReady() {
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process->running()) return false;
      if (WaitForPort(port, Millis(100))) return true;
    }
    return false;
  }

  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  std::unique_ptr<KeyEndpoint> key;
  int port = FreePort();
  std::unique_ptr<Process> process;
};

// With 256 descriptors and 400 clients that each had a request answered and keep their
// connection, the oldest idle ones are closed to admit the new ones: every client is answered,
// accept never runs out of descriptors, a new signed request gets 200, and a SIGHUP pulls.
TEST(Crowd, FourHundredIdleClientsUnderALimitOf256) {
  RaiseDescriptorLimit(4096);
  const int ops_port = FreePort();
  LimitedService s(256, {{"PLUGIN_DEBUG", "true"},
                         {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                         {"APP_SERVE_MAX_CONNECTIONS", "100000"}});
  ASSERT_TRUE(s.WaitReady()) << s.process->out();
  EXPECT_NE(OpenFilesLimit(s.process->pid()).find(" 256 "), std::string::npos)
      << OpenFilesLimit(s.process->pid());

  std::vector<std::unique_ptr<Socket>> clients;
  const std::string request = SignedRequestBytes(s.signer, RequestBody("web", "push"), true);
  for (int i = 0; i < 400; ++i) {
    auto client = std::make_unique<Socket>(s.port);
    ASSERT_TRUE(client->ok()) << i;
    ASSERT_TRUE(client->SendAll(request)) << i;
    const std::optional<HttpReply> reply = client->ReadReply(Millis(5000));
    ASSERT_TRUE(reply) << "client " << i << " got no reply\n" << s.process->out();
    ASSERT_EQ(reply->status, 200) << i;
    clients.push_back(std::move(client));
  }
  const ProcFigures crowded = Figures(s.process->pid());
  EXPECT_LE(crowded.fds, 256);

  const auto sent = std::chrono::steady_clock::now();
  const auto signed_reply = SignedPost(s.port, s.signer, RequestBody("web", "push"));
  const auto latency = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 200);
  std::cout << "a new signed request among 400 clients: answered in "
            << std::chrono::duration<double, std::milli>(latency).count() << " ms\n";

  s.remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  s.process->Signal(SIGHUP);
  EXPECT_TRUE(WaitUntilServed(s.port, s.signer, "steps: [v1]")) << s.process->out();
  EXPECT_TRUE(s.process->running()) << s.process->err();

  const std::string max = Metric(ops_port, "ciconfig_connections_max{listener=\"config\"}");
  const std::string evicted =
      Metric(ops_port, "ciconfig_connections_evicted_total{listener=\"config\"}");
  ASSERT_FALSE(max.empty());
  EXPECT_LT(std::stoi(max), 256);
  EXPECT_GE(std::stoi(evicted), 400 - std::stoi(max));
  EXPECT_EQ(Metric(ops_port, "ciconfig_connections_refused_total{listener=\"config\"}"), "0");
  std::cout << "descriptors " << crowded.fds << " of 256 with 400 clients; cap " << max
            << ", idle connections closed to make room " << evicted << "\n";

  const std::string log = StripColours(s.process->out());
  EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  connection limit lowered to what the descriptor limit allows\n"
                     "  ├─ requested: 100000\n  ├─ allowed: " +
                     max + "\n  └─ descriptor_limit: 256\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("connection limits\n  ├─ descriptor_limit: 256\n  ├─ max_connections: " + max +
                     "\n"),
            std::string::npos)
      << log;

  s.process->Signal(SIGTERM);
  const auto status = s.process->Wait(seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << s.process->err();
}

// What became of one client that sent the head of a large upload and most of its body.
struct Upload {
  bool sent_all = false;      // the service took every byte meant to be sent
  std::optional<int> status;  // the status of a reply that came before the client stopped
};

// Sends `head` and then `body_bytes` of body, and keeps the connection open until `release`
// is set, reading whatever the service answers.
Upload StallingUpload(int port, const std::string& head, uint64_t body_bytes,
                      const std::atomic<bool>& release) {
  Upload upload;
  Socket socket(port);
  if (!socket.ok()) return upload;
  const std::string piece(256 * 1024, 'u');
  bool open = socket.SendAll(head);
  for (uint64_t sent = 0; open && sent < body_bytes; sent += piece.size()) {
    open = socket.SendAll(std::string_view(piece).substr(0, static_cast<size_t>(std::min<uint64_t>(
                                                                piece.size(), body_bytes - sent))),
                          Millis(20000));
  }
  upload.sent_all = open;
  if (const std::optional<HttpReply> reply = socket.ReadReply(Millis(open ? 200 : 2000))) {
    upload.status = reply->status;
  }
  while (open && !release.load()) std::this_thread::sleep_for(Millis(20));
  return upload;
}

struct StallOutcome {
  int sent_all = 0;
  int busy = 0;  // answered 503
  long peak_growth_kb = 0;
};

// The head of a POST to `target` that declares a body of `declared` bytes.
std::string UploadHead(const std::string& target, uint64_t declared) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n";
}

// `clients` clients at once to `port`, each sending `head` and then `body_bytes`, held open
// while `while_stalled` runs.
StallOutcome StallUploads(pid_t pid, int port, const std::string& head, int clients,
                          uint64_t body_bytes, const std::function<void()>& while_stalled) {
  const ProcFigures idle = Figures(pid);
  ResetPeak(pid);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  std::vector<Upload> uploads(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      uploads[static_cast<size_t>(i)] = StallingUpload(port, head, body_bytes, release);
      ++done;
    });
  }
  // Every client has sent what it meant to, or was refused.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  std::this_thread::sleep_for(Millis(1500));
  while_stalled();
  StallOutcome outcome;
  outcome.peak_growth_kb = Figures(pid).peak_kb - idle.rss_kb;
  release = true;
  for (std::thread& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  for (const Upload& upload : uploads) {
    outcome.sent_all += upload.sent_all ? 1 : 0;
    outcome.busy += upload.status == 503 ? 1 : 0;
  }
  return outcome;
}

// The service with its operations listener and push hook, for clients to crowd.
struct CrowdedService : ::testing::Test {
  void SetUp() override {
    RaiseDescriptorLimit(4096);
    remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
    service = std::make_unique<Service>(
        data.path() + "/clone", remote.path(), key.url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                   {"APP_SERVE_HOOK_SECRET", kSecret}});
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
    ASSERT_TRUE(WaitForPort(ops_port, seconds(10)));
  }

  const int ops_port = FreePort();
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  KeyEndpoint key{signer.PublicKeyPem()};
  std::unique_ptr<Service> service;
};

// 30 clients send 15 MiB of a 16 MiB body each and stall: four fit the 64 MiB body budget,
// the others are answered 503 without being read, the peak resident memory stays far below
// what 30 bodies would take, and a signed request meanwhile gets 200.
TEST_F(CrowdedService, StalledLargeUploadsHoldNoMoreThanTheBodyBudget) {
  std::optional<HttpReply> during;
  const StallOutcome outcome = StallUploads(
      service->process().pid(), service->port(), UploadHead("/ciconfig", 16 * kMiB), 30, 15 * kMiB,
      [&] { during = SignedPost(service->port(), signer, RequestBody("web", "push")); });
  std::cout << "30 stalled 16 MiB uploads: " << outcome.sent_all << " taken, " << outcome.busy
            << " answered 503, peak resident memory +" << outcome.peak_growth_kb / 1024 << " MB\n";
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);
  // 4 bodies of 16 MiB and the connections' read buffers; 30 bodies took 510 MB.
  EXPECT_LT(outcome.peak_growth_kb, 160 * 1024);
  EXPECT_EQ(outcome.sent_all, 4);
  EXPECT_EQ(Metric(ops_port, "ciconfig_request_bodies_refused_total{listener=\"config\"}"), "26");
  EXPECT_TRUE(WaitForMetric(ops_port, "ciconfig_request_body_bytes_reserved{listener=\"config\"}",
                            "0", seconds(10)));
}

// 200 clients upload 1 MiB hooks to the operations listener and stall: its few connections
// and its 4 MiB budget hold the memory down, and once the refused ones are gone a signed hook
// is accepted and the probes answer.
TEST_F(CrowdedService, StalledHookUploadsHoldNoMoreThanTheOperationsBudget) {
  std::optional<HttpReply> hook;
  std::optional<HttpReply> health;
  const StallOutcome outcome = StallUploads(
      service->process().pid(), ops_port, UploadHead("/hooks/push", kMiB), 200, kMiB - 1, [&] {
        const std::string body = PushPayload("refs/heads/main");
        hook = PostHook(ops_port, HubSigned(kSecret, body), body);
        health = HttpRequest(ops_port, "GET", "/healthz");
      });
  std::cout << "200 stalled 1 MiB hook uploads: " << outcome.busy
            << " answered 503, peak resident memory +" << outcome.peak_growth_kb / 1024 << " MB\n";
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 202) << hook->body;
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // 200 bodies took 224 MB.
  EXPECT_LT(outcome.peak_growth_kb, 48 * 1024);
  // Bodies beyond the budget were refused; some clients are reset before they read their 503,
  // and others never get past the connection cap.
  const std::string refused =
      Metric(ops_port, "ciconfig_request_bodies_refused_total{listener=\"ops\"}");
  ASSERT_FALSE(refused.empty());
  EXPECT_GT(std::stoi(refused), 0);
  EXPECT_GE(std::stoi(refused), outcome.busy);
}

// 300 clients each send about 1 MiB of request head and stall, inside the read limit: either
// the head's end never comes, or a whole head comes and then no body. Heads beyond their
// connection's free allowance draw on the listener's request budget, so those it cannot cover
// are answered 503 and closed, the peak resident memory stays far below what 300 heads would
// take, and a signed request meanwhile gets 200 promptly.
TEST_F(CrowdedService, StalledLargeHeadsHoldNoMoreThanTheRequestBudget) {
  struct Case {
    const char* name;
    std::string head;
    uint64_t then_bytes;  // sent after the head, in one field value
  };
  const std::string start = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const size_t fill = kMiB - 256;
  const Case cases[] = {
      {"the head's end never comes", start + "X-Filler: ", fill},
      {"a whole head, then no body",
       start + "Content-Length: 100\r\nX-Filler: " + std::string(fill, 'h') + "\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpReply> during;
    std::chrono::duration<double, std::milli> latency{};
    const StallOutcome outcome =
        StallUploads(service->process().pid(), service->port(), c.head, 300, c.then_bytes, [&] {
          const auto sent = std::chrono::steady_clock::now();
          during = SignedPost(service->port(), signer, RequestBody("web", "push"));
          latency = std::chrono::steady_clock::now() - sent;
        });
    std::cout << "300 stalled 1 MiB heads (" << c.name << "): " << outcome.busy
              << " answered 503, peak resident memory +" << outcome.peak_growth_kb / 1024
              << " MB; a signed request meanwhile answered in " << latency.count() << " ms\n";
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    // Far longer than the request takes; the fault is no answer at all.
    EXPECT_LT(latency.count(), 5000);
    // The 64 MiB budget and each connection's free allowance; 300 heads took 330 MB while
    // they arrived and 640 MB once whole.
    EXPECT_LT(outcome.peak_growth_kb, 160 * 1024);
    const std::string refused =
        Metric(ops_port, "ciconfig_request_heads_refused_total{listener=\"config\"}");
    EXPECT_GT(refused.empty() ? 0 : std::stoi(refused), 0);
    EXPECT_GE(refused.empty() ? 0 : std::stoi(refused), outcome.busy);
    EXPECT_TRUE(WaitForMetric(ops_port, "ciconfig_request_head_bytes_reserved{listener=\"config\"}",
                              "0", seconds(20)));
  }
}

// Kept-alive connections waiting for their next request: the read buffer of each is given
// back while it waits, even after a large request, so that a crowd of idle connections at
// the connection cap costs little memory.
TEST_F(CrowdedService, IdleConnectionsHoldLittleMemory) {
  const pid_t pid = service->process().pid();
  auto settled_rss_kb = [&] {
    std::this_thread::sleep_for(Millis(500));
    return Figures(pid).rss_kb;
  };
  // How much the service grows by while `count` connections, each answered `status` to
  // `request`, wait for their next request.
  auto growth_kb_while_idle = [&](const std::string& request, int count, int status) {
    const long before = settled_rss_kb();
    std::vector<std::unique_ptr<Socket>> clients;
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<Socket>(service->port());
      const std::optional<HttpReply> reply =
          client->SendAll(request) ? client->ReadReply(Millis(5000)) : std::nullopt;
      if (!reply || reply->status != status) {
        ADD_FAILURE() << "connection " << i << ": " << (reply ? reply->status : 0);
        break;
      }
      clients.push_back(std::move(client));
    }
    return settled_rss_kb() - before;
  };

  const long per_connection_bytes =
      growth_kb_while_idle(SignedRequestBytes(signer, RequestBody("web", "push"), true), 3000,
                           200) *
      1024 / 3000;
  std::cout << "3,000 idle connections: " << per_connection_bytes << " bytes each\n";
  // About 2.7 KB: the socket's objects and the connection's task; 7.4 KB while each kept a
  // read buffer.
  EXPECT_LT(per_connection_bytes, 5000);

  // Each connection's request had a head of 600 KB; its read buffer grew to hold it.
  const long growth_kb = growth_kb_while_idle(
      "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(600 * 1024, 'h') +
          "\r\nContent-Length: 2\r\n\r\n{}",
      100, 401);
  std::cout << "100 idle connections after a 600 KB head each: +" << growth_kb / 1024 << " MB\n";
  // Each kept the 600 KB its buffer had grown to: 58 MB.
  EXPECT_LT(growth_kb, 10 * 1024);
}

TEST(Crowd, ANegativeConnectionCapIsRefusedAtStartUp) {
  LimitedService s(1024, {{"APP_SERVE_MAX_CONNECTIONS", "-1"}});
  const auto status = s.process->Wait(seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(StripColours(s.process->out())
                .find("application failed\n  └─ error: --max-connections must not be negative"),
            std::string::npos)
      << s.process->out();
}

}  // namespace
}  // namespace ciconfig::testing
