// Three replicas of the real service behind one list of peers, each with its operations
// listener on a loopback address of its own: a hook that reaches one of them reaches all,
// none passes on a hook it was passed, and a peer that never answers is logged and skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

constexpr char kSecret[] = "shared by the replicas";

struct Replica {
  std::string ip;
  int ops_port = FreePort();
  TempDir data;
  std::unique_ptr<Service> service;
};

TEST(Replicas, AHookReachesEveryReplicaAndIsPassedOnOnce) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  // Accepts connections (the kernel completes them) and never answers.
  const LoopbackListener silent = ListenOnLoopback(16);
  ASSERT_GE(silent.fd, 0);

  Replica replicas[3];
  std::string peers;
  for (int i = 0; i < 3; ++i) {
    replicas[i].ip = "127.0.0." + std::to_string(i + 1);
    peers += replicas[i].ip + ":" + std::to_string(replicas[i].ops_port) + ",";
  }
  peers += "127.0.0.1:" + std::to_string(silent.port);
  for (Replica& r : replicas) {
    r.service = std::make_unique<Service>(
        r.data.path() + "/clone", remote.path(), key.url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", r.ip + ":" + std::to_string(r.ops_port)},
                   {"APP_SERVE_HOOK_SECRET", kSecret},
                   {"APP_SERVE_HOOK_PEERS", peers}});
  }
  for (Replica& r : replicas) ASSERT_TRUE(r.service->WaitReady()) << r.service->process().out();

  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  const std::string body = PushPayload("refs/heads/main");
  const auto reply = PostHook(replicas[1].ops_port, HubSigned(kSecret, body), body, replicas[1].ip);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  for (Replica& r : replicas) {
    EXPECT_TRUE(WaitUntilServed(r.service->port(), signer, "steps: [v1]"))
        << r.ip << "\n"
        << r.service->process().out();
  }

  const Replica& first = replicas[1];
  const std::string delivered = "ciconfig_hooks_passed_on_total{outcome=\"delivered\"}";
  const std::string failed = "ciconfig_hooks_passed_on_total{outcome=\"failed\"}";
  // The two other replicas, not itself; the silent peer after its few seconds.
  EXPECT_TRUE(WaitForMetric(first.ops_port, delivered, "2", std::chrono::seconds(30), first.ip));
  EXPECT_TRUE(WaitForMetric(first.ops_port, failed, "1", std::chrono::seconds(30), first.ip));
  EXPECT_NE(
      StripColours(first.service->process().out())
          .find("failed to pass push hook on\n  ├─ peer: 127.0.0.1:" + std::to_string(silent.port)),
      std::string::npos)
      << first.service->process().out();
  for (const Replica& r : replicas) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(Metric(r.ops_port, "ciconfig_hooks_total{outcome=\"accepted\"}", r.ip), "1");
    if (&r == &first) continue;
    EXPECT_EQ(Metric(r.ops_port, delivered, r.ip), "0");
    EXPECT_EQ(Metric(r.ops_port, failed, r.ip), "0");
  }
  close(silent.fd);
}

}  // namespace
}  // namespace ciconfig::testing
