// The periodic refresh of the real service. The key endpoint holds its reply until the test
// has changed the remote, so the change lands between the start-up sync and the first
// refresh cycle, which starts at once.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Refresh : ::testing::Test {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  KeyEndpoint key{signer.PublicKeyPem(), /*held=*/true};
  std::unique_ptr<Service> service;

  void StartAndChange(const std::function<void()>& change) {
    remote.Commit({{"workflows/web/push/site.yaml", "steps: [site]\n"},
                   {"workflows/web/push/old.yaml", "steps: [old]\n"}});
    service = std::make_unique<Service>(data.path() + "/clone", remote.path(), key.url());
    ASSERT_TRUE(key.WaitForRequest(seconds(30))) << service->process().out();
    change();
    key.Release();
  }
};

TEST_F(Refresh, CommitPushedDuringStartUpIsServedAfterTheFirstCycle) {
  StartAndChange([&] {
    remote.Commit({{"workflows/web/push/new.yaml", "steps: [new]\n"}, {"workflows/web/push/old.yaml", std::nullopt}});
  });
  ASSERT_TRUE(service->WaitReady());
  // Start-up scan, then the first cycle's scan.
  for (int i = 0; i < 200 && Count(service->process().out(), "workflows cache has been updated") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Count(service->process().out(), "workflows cache has been updated"), 2u)
      << service->process().out();
  auto reply = SignedPost(service->port(), signer, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("new.yaml"), std::string::npos);
  EXPECT_NE(reply->body.find("site.yaml"), std::string::npos);
  // A workflow deleted upstream is no longer served.
  EXPECT_EQ(reply->body.find("old.yaml"), std::string::npos);
  EXPECT_NE(service->process().out().find("cache_version:\033[0m 2\033[0m"), std::string::npos);
}

TEST_F(Refresh, NothingNewUpstreamKeepsTheCacheAndLogsAtDebug) {
  StartAndChange([] {});
  ASSERT_TRUE(service->WaitReady());
  ASSERT_TRUE(service->process().WaitForOutput("already up-to-date, no update", seconds(30)));
  EXPECT_EQ(Count(service->process().out(), "workflows cache has been updated"), 1u);
}

TEST_F(Refresh, ForcedPushUpstreamEndsTheProcessWithStatusTwo) {
  StartAndChange([&] { remote.RewriteHistory(); });
  const auto status = service->process().Wait(seconds(30));
  ASSERT_TRUE(status) << service->process().out();
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(service->process().err().rfind("failed to pull repository: non-fast-forward update\n", 0),
            0u)
      << service->process().err();
  EXPECT_EQ(service->process().out().find("server has been shutdown"), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
