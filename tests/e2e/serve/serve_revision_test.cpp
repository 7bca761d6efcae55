// Which revision of the workflow repository the real service serves: the record "serving
// workflows" of each scan that goes into service, the X-Workflows-Revision header of each reply
// that the selection made, and the revision metrics, followed from start-up through a push hook
// and a reload signal to the remote's new commits.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ops_support.h"
#include "revision_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr char kSecret[] = "revision hook secret";

// Committer times of the three commits (2021-02-03, 2022-03-04 and 2023-04-05, UTC).
constexpr long kFirst = 1612325106;
constexpr long kSecond = 1646369107;
constexpr long kThird = 1680663908;

// The record of a scan that went into service, as the log writes it without colours.
std::string ServingRecord(const std::string& revision, int cache_version, int workflows) {
  return "INFO  serving workflows\n  ├─ revision: " + revision +
         "\n  ├─ cache_version: " + std::to_string(cache_version) +
         "\n  └─ workflows: " + std::to_string(workflows) + "\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

struct RevisionAudit : ::testing::Test {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  int ops_port = FreePort();
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  void Start() {
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
    service = std::make_unique<Service>(
        data.path() + "/clone", remote.path(), key->url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                   {"APP_SERVE_HOOK_SECRET", kSecret}});
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
  }
  std::string Log() const { return StripColours(service->process().out()); }
  // The revision header of a signed request for web/push, which must be answered 200.
  std::string ServedRevision() {
    const auto reply = SignedPost(service->port(), signer, RequestBody("web", "push"));
    if (!reply || reply->status != 200) return "no 200 reply";
    if (!reply->HasHeader("X-Workflows-Revision")) return "no revision header";
    return reply->Header("X-Workflows-Revision");
  }
  void ExpectRevisionMetrics(const RemoteCommit& serving) {
    EXPECT_EQ(Metric(ops_port, "ciconfig_workflows_revision_info{channel=\"default\",revision=\"" +
                                   serving.id + "\"}"),
              "1");
    EXPECT_EQ(
        Metric(ops_port, "ciconfig_workflows_revision_timestamp_seconds{channel=\"default\"}"),
        serving.unix_time);
  }
};

TEST_F(RevisionAudit, HeaderRecordAndMetricsFollowThePushHookAndTheReloadSignal) {
  const RemoteCommit first = CommitAt(remote,
                                      {{"workflows/web/push/site.yaml", "steps: [v0]\n"},
                                       {"workflows/app/tag/release.yaml", "steps: []\n"}},
                                      kFirst);
  ASSERT_EQ(first.unix_time, std::to_string(kFirst));
  Start();
  EXPECT_NE(Log().find(ServingRecord(first.id, 1, 2)), std::string::npos) << Log();
  EXPECT_EQ(ServedRevision(), first.id);
  ExpectRevisionMetrics(first);
  // A reply that the selection did not make names no revision.
  const auto refused =
      HttpRequest(service->port(), "POST", "/ciconfig", {}, RequestBody("web", "push"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(refused->HasHeader("X-Workflows-Revision"));
  // Nothing new upstream: the first cycle puts no scan into service.
  ASSERT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"));

  const RemoteCommit second =
      CommitAt(remote, {{"workflows/web/push/site.yaml", "steps: [v1]\n"}}, kSecond);
  const std::string body = PushPayload("refs/heads/main");
  const auto hook = PostHook(ops_port, HubSigned(kSecret, body), body);
  ASSERT_TRUE(hook);
  ASSERT_EQ(hook->status, 202);
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v1]")) << Log();
  EXPECT_EQ(ServedRevision(), second.id);
  EXPECT_NE(Log().find(ServingRecord(second.id, 2, 2)), std::string::npos) << Log();
  ExpectRevisionMetrics(second);
  EXPECT_EQ(Metric(ops_port, "ciconfig_workflows_revision_info{channel=\"default\",revision=\"" +
                                 first.id + "\"}"),
            "");

  const RemoteCommit third = CommitAt(remote,
                                      {{"workflows/web/push/site.yaml", "steps: [v2]\n"},
                                       {"workflows/web/push/lint.yml", "steps: []\n"}},
                                      kThird);
  service->process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v2]")) << Log();
  EXPECT_EQ(ServedRevision(), third.id);
  EXPECT_NE(Log().find(ServingRecord(third.id, 3, 3)), std::string::npos) << Log();
  ExpectRevisionMetrics(third);

  // One record per scan put into service, none for the cycles that found nothing new.
  EXPECT_EQ(Count(Log(), "serving workflows"), 3u) << Log();
  EXPECT_TRUE(service->process().running());
}

}  // namespace
}  // namespace ciconfig::testing
