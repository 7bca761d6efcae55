// The push hook of the real service: each git host's form of a hook starts a cycle that serves
// the pushed workflow; every refusal and a push to another branch start none; and a burst of
// hooks during a pull that the test holds open gives one more cycle, not a hundred.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gated_proxy.h"
#include "git_servers.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr char kSecret[] = "It's a Secret to Everybody";
constexpr size_t kOneMiB = 1 << 20;

EnvChanges HookEnv(int ops_port) {
  return {{"PLUGIN_DEBUG", "true"},
          {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
          {"APP_SERVE_HOOK_SECRET", kSecret}};
}

struct HookedService : ::testing::Test {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  int ops_port = FreePort();
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  void Start(const std::string& remote_url) {
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
    service = std::make_unique<Service>(data.path() + "/clone", remote_url, key->url(),
                                        HookEnv(ops_port));
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
    // The first cycle, a timed one, runs right after start-up; the tests count the others.
    ASSERT_TRUE(service->process().WaitForOutput("already up-to-date, no update", seconds(30)));
  }
  void StartOnLocalRemote() {
    remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
    Start(remote.path());
  }
  std::vector<LoggedCycle> HookCycles() const {
    std::vector<LoggedCycle> hooks;
    for (const LoggedCycle& cycle : LoggedCycles(service->process().out())) {
      if (cycle.trigger == "hook") hooks.push_back(cycle);
    }
    return hooks;
  }
};

TEST_F(HookedService, EachHostsFormStartsACycleThatServesThePushedWorkflow) {
  StartOnLocalRemote();
  struct Form {
    std::string name;
    Headers (*credentials)(const std::string& body);
  };
  const Form forms[] = {
      {"X-Hub-Signature-256", [](const std::string& body) { return HubSigned(kSecret, body); }},
      {"X-Gitea-Signature", [](const std::string& body) { return GiteaSigned(kSecret, body); }},
      {"X-Gitlab-Token", [](const std::string&) { return GitlabToken(kSecret); }},
  };
  int version = 0;
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string content = "steps: [v" + std::to_string(++version) + "]";
    remote.Commit({{"workflows/web/push/site.yaml", content + "\n"}});
    const std::string body = PushPayload("refs/heads/main");
    const auto reply = PostHook(ops_port, form.credentials(body), body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 202) << reply->body;
    EXPECT_TRUE(WaitUntilServed(service->port(), signer, content)) << service->process().out();
  }
  EXPECT_EQ(HookCycles().size(), 3u) << service->process().out();
  EXPECT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"updated\"}", "3"));
  EXPECT_EQ(Metric(ops_port, "ciconfig_hooks_total{outcome=\"accepted\"}"), "3");
}

TEST_F(HookedService, RefusalsAndOtherBranchesStartNoCycle) {
  StartOnLocalRemote();
  const std::string main_push = PushPayload("refs/heads/main");
  const std::string oversize = main_push + std::string(kOneMiB - main_push.size() + 1, ' ');
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no credentials", {{"Content-Type", "application/json"}}, main_push, 401},
      {"signature of another body", HubSigned(kSecret, PushPayload("refs/heads/dev")), main_push,
       401},
      {"signature with another secret", HubSigned("another secret", main_push), main_push, 401},
      {"gitea signature with another secret", GiteaSigned("another secret", main_push), main_push,
       401},
      {"token of another secret", GitlabToken("another secret"), main_push, 401},
      {"signed, but over 1 MiB", HubSigned(kSecret, oversize), oversize, 413},
      {"signed push to another branch", HubSigned(kSecret, PushPayload("refs/heads/feature")),
       PushPayload("refs/heads/feature"), 202},
  };
  std::string refusal_body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = PostHook(ops_port, c.headers, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // Every 401 reads the same: the reply never says which check failed.
    if (c.status == 401) {
      if (refusal_body.empty()) refusal_body = reply->body;
      EXPECT_EQ(reply->body, refusal_body);
    }
  }
  EXPECT_EQ(Metric(ops_port, "ciconfig_hooks_total{outcome=\"refused\"}"), "6");
  EXPECT_EQ(Metric(ops_port, "ciconfig_hooks_total{outcome=\"ignored\"}"), "1");
  EXPECT_EQ(Metric(ops_port, "ciconfig_hooks_total{outcome=\"accepted\"}"), "0");

  // A hook of exactly 1 MiB is checked and accepted. Once its change is served, every cycle
  // that any hook above could have asked for has started (it would have been asked for
  // earlier), and the log shows one hook's request only.
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  const std::string padded = main_push.substr(0, main_push.size() - 1) + R"(,"pad":")" +
                             std::string(kOneMiB - main_push.size() - 9, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kOneMiB);
  const auto accepted = PostHook(ops_port, HubSigned(kSecret, padded), padded);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << accepted->body;
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v1]"));
  const std::vector<LoggedCycle> cycles = HookCycles();
  ASSERT_EQ(cycles.size(), 1u) << service->process().out();
  EXPECT_EQ(cycles[0].requests, 1);
  const std::string log = StripColours(service->process().out());
  EXPECT_NE(log.find("push hook ignored\n  ├─ branch: feature\n  └─ followed_branch: main"),
            std::string::npos)
      << log;
}

TEST_F(HookedService, BurstOfHooksDuringASlowPullGivesOneMoreCycle) {
  TempDir upstream_dir;
  UpstreamRepo upstream(upstream_dir.path());
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  GitDaemon daemon(upstream_dir.path());
  GatedProxy gate(daemon.port());
  Start("git://127.0.0.1:" + std::to_string(gate.port()) + "/upstream.git");

  // The first hook's cycle is held in its pull until the whole burst has arrived.
  gate.Close();
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  const std::string body = PushPayload("refs/heads/main");
  const Headers credentials = HubSigned(kSecret, body);
  const auto first = PostHook(ops_port, credentials, body);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202);
  ASSERT_TRUE(gate.WaitHeld(1, std::chrono::seconds(30))) << service->process().out();

  std::vector<std::thread> senders;
  std::atomic<int> scheduled{0};
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 33; ++i) {
        const auto reply = PostHook(ops_port, credentials, body);
        if (reply && reply->status == 202) ++scheduled;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(scheduled, 99);
  gate.Open();

  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v1]"));
  ASSERT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"up_to_date\"}", "1"))
      << service->process().out();
  EXPECT_EQ(Metric(ops_port, "ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"updated\"}"),
            "1");
  const std::vector<LoggedCycle> cycles = HookCycles();
  ASSERT_EQ(cycles.size(), 2u) << service->process().out();
  EXPECT_EQ(cycles[0].requests, 1);
  EXPECT_EQ(cycles[1].requests, 99);
}

}  // namespace
}  // namespace ciconfig::testing
