// One captured hook replayed a thousand times, against the real service: every replay is
// answered 202, yet the git host sees at most one pull a second, and a replica that the hooks
// are passed on to receives them, and pulls, at most once a second too.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kSecret[] = "replayed by a stranger";
constexpr int kReplays = 1000;

// The service's operations listener on `ip`, with the hook's secret and `peers`.
EnvChanges FloodEnv(const std::string& ip, int ops_port, const std::string& peers = "") {
  EnvChanges env{{"PLUGIN_DEBUG", std::nullopt},
                 {"APP_SERVE_OPS_ADDRESS", ip + ":" + std::to_string(ops_port)},
                 {"APP_SERVE_HOOK_SECRET", kSecret}};
  if (!peers.empty()) env["APP_SERVE_HOOK_PEERS"] = peers;
  return env;
}

std::vector<LoggedCycle> HookCycles(Service& service) {
  std::vector<LoggedCycle> hooks;
  for (const LoggedCycle& cycle : LoggedCycles(service.process().out())) {
    if (cycle.trigger == "hook") hooks.push_back(cycle);
  }
  return hooks;
}

int RequestsAnswered(const std::vector<LoggedCycle>& cycles) {
  return std::accumulate(cycles.begin(), cycles.end(), 0,
                         [](int sum, const LoggedCycle& c) { return sum + c.requests; });
}

// The whole seconds since `start`, rounded up: a count of runs at most one a second, the
// first at once, is at most this plus one.
int64_t SecondsSince(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return std::chrono::ceil<seconds>(elapsed).count();
}

// Sends the one signed hook `kReplays` times from four clients at once; the number of 202s.
int Replay(int ops_port, const std::string& ip = "127.0.0.1") {
  const std::string body = PushPayload("refs/heads/main");
  const Headers credentials = HubSigned(kSecret, body);
  std::atomic<int> accepted{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kReplays / 4; ++i) {
        const auto reply = PostHook(ops_port, credentials, body, ip);
        if (reply && reply->status == 202) ++accepted;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return accepted;
}

// Waits until the hook cycles logged by `service` answer `requests` hooks in all.
bool WaitAnswered(Service& service, int requests) {
  const auto deadline = Clock::now() + seconds(60);
  while (RequestsAnswered(HookCycles(service)) < requests) {
    if (Clock::now() > deadline || !service.process().running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int MetricInt(int port, const std::string& series, const std::string& ip = "127.0.0.1") {
  const std::string value = Metric(port, series, ip);
  return value.empty() ? -1 : std::stoi(value);
}

int HookPulls(int port, const std::string& ip = "127.0.0.1") {
  int pulls = 0;
  for (const char* outcome : {"up_to_date", "updated"}) {
    pulls += MetricInt(
        port,
        std::string("ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"") + outcome + "\"}",
        ip);
  }
  return pulls;
}

// The hook pulls counted once they reach `expected`, or after five seconds: a cycle's record is
// written a moment before its metric is counted.
int HookPullsSettled(int port, int expected) {
  const auto deadline = Clock::now() + seconds(5);
  int pulls = HookPulls(port);
  while (pulls < expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pulls = HookPulls(port);
  }
  return pulls;
}

TEST(HookFlood, AReplayedHookPullsAtMostOnceASecond) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const int ops_port = FreePort();
  Service service(data / "clone", remote.path(), key.url(), FloodEnv("127.0.0.1", ops_port));
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  // The first cycle, a timed one, runs right after start-up.
  ASSERT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"));

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Replay(ops_port), kReplays);
  // Every replay is answered by a pull, the last ones by one that starts after the flood.
  ASSERT_TRUE(WaitAnswered(service, kReplays)) << service.process().out();
  const int64_t elapsed = SecondsSince(start);

  const std::vector<LoggedCycle> cycles = HookCycles(service);
  EXPECT_LE(static_cast<int64_t>(cycles.size()), elapsed + 1) << elapsed << " s";
  EXPECT_EQ(HookPullsSettled(ops_port, static_cast<int>(cycles.size())),
            static_cast<int>(cycles.size()));
  EXPECT_EQ(MetricInt(ops_port, "ciconfig_hooks_total{outcome=\"accepted\"}"), kReplays);
  // The service still serves.
  EXPECT_TRUE(WaitUntilServed(service.port(), signer, "steps: [v0]"));
}

TEST(HookFlood, HooksPassedOnToAPeerReachItAndPullThereAtMostOnceASecond) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  TempDir first_data;
  TempDir peer_data;
  const int first_ops = FreePort();
  const int peer_ops = FreePort();
  const std::string peer_ip = "127.0.0.2";
  Service first(first_data / "clone", remote.path(), key.url(),
                FloodEnv("127.0.0.1", first_ops, peer_ip + ":" + std::to_string(peer_ops)));
  Service peer(peer_data / "clone", remote.path(), key.url(), FloodEnv(peer_ip, peer_ops));
  ASSERT_TRUE(first.WaitReady()) << first.process().out();
  ASSERT_TRUE(peer.WaitReady()) << peer.process().out();
  const std::string timed =
      "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}";
  ASSERT_TRUE(WaitForMetric(first_ops, timed, "1"));
  ASSERT_TRUE(WaitForMetric(peer_ops, timed, "1", seconds(30), peer_ip));

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Replay(first_ops), kReplays);
  ASSERT_TRUE(WaitAnswered(first, kReplays)) << first.process().out();
  const std::string accepted = "ciconfig_hooks_total{outcome=\"accepted\"}";
  ASSERT_TRUE(WaitForMetric(first_ops, "ciconfig_hooks_passed_on_total{outcome=\"failed\"}", "0"));
  const int delivered =
      MetricInt(first_ops, "ciconfig_hooks_passed_on_total{outcome=\"delivered\"}");
  const int peer_accepted = MetricInt(peer_ops, accepted, peer_ip);
  const int peer_pulls = HookPulls(peer_ops, peer_ip);
  const int64_t elapsed = SecondsSince(start);

  EXPECT_GE(delivered, 1);
  EXPECT_LE(delivered, elapsed + 1) << elapsed << " s";
  EXPECT_GE(peer_accepted, 1);
  EXPECT_LE(peer_accepted, elapsed + 1) << elapsed << " s";
  EXPECT_LE(peer_pulls, elapsed + 1) << elapsed << " s\n" << peer.process().out();
  EXPECT_LE(static_cast<int64_t>(HookCycles(first).size()), elapsed + 1) << elapsed << " s";
}

}  // namespace
}  // namespace ciconfig::testing
