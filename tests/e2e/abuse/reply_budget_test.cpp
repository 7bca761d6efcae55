// Replies count in the configuration listener's request budget while they are built and sent.
// In the mode that merges, the CI server's own configuration goes into the reply, and a text
// of '<' grows sixfold there (each is written \u003c): a request of 4,096 such items that fills
// the 16 MiB body limit would make a reply of about 100 MB. The service reserves the reply
// before it builds it, so such a request gets 503 with Retry-After and the connection closes,
// alone or sixteen at a time, while merged replies that fit, large ones included, are
// answered.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "abuse_support.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr long kMB = 1024;  // in kB

// A request body for `repository` with `items` received workflows of `bytes` '<' each.
std::string MergeBody(int items, size_t bytes, const std::string& repository = "web") {
  std::vector<std::pair<std::string, std::string>> configuration;
  for (int i = 0; i < items; ++i) {
    configuration.emplace_back("item" + std::to_string(i) + ".yaml", std::string(bytes, '<'));
  }
  return RequestBody(repository, "push", configuration);
}

class ReplyBudget : public ::testing::Test {
 protected:
  virtual std::string Mode() const { return "merge"; }
  void SetUp() override {
    RaiseDescriptorLimit(4096);
    remote_.Commit({{"workflows/web/push/site.yaml", "steps: [build]\n"}});
    service_ = std::make_unique<Service>(
        data_.path() + "/clone", remote_.path(), key_.url(),
        EnvChanges{{"PLUGIN_DEBUG", std::nullopt},
                   {"APP_SERVE_REPOSITORY_WORKFLOWS", Mode()},
                   {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port_)}});
    ASSERT_TRUE(service_->WaitReady()) << service_->process().out();
    ASSERT_TRUE(WaitForPort(ops_port_, seconds(10)));
  }

  struct Outcome {
    bool sent_all = false;
    std::optional<HttpReply> reply;
    bool closed = false;  // the service closed the connection after the reply
  };
  // Sends a signed request with `body` on a kept-alive connection.
  Outcome Post(const std::string& body) {
    Outcome outcome;
    Socket socket(service_->port());
    if (!socket.ok()) return outcome;
    outcome.sent_all = socket.SendAll(SignedRequestBytes(signer_, body, true), Millis(30000));
    outcome.reply = socket.ReadReply(Millis(outcome.sent_all ? 30000 : 1000));
    outcome.closed = outcome.reply && socket.WaitClosed(Millis(3000));
    return outcome;
  }

  pid_t pid() { return service_->process().pid(); }

  const int ops_port_ = FreePort();
  WorkflowRemote remote_;
  TempDir data_;
  Signer signer_;
  KeyEndpoint key_{signer_.PublicKeyPem()};
  std::unique_ptr<Service> service_;
};

TEST_F(ReplyBudget, AMergedReplyBeyondTheBudgetIsRefusedBeforeItIsBuilt) {
  const std::string body = MergeBody(4096, 4000);
  ASSERT_LT(body.size(), 16u << 20);
  const ProcFigures idle = Figures(pid());
  ResetPeak(pid());
  const Outcome refused = Post(body);
  const std::optional<HttpReply>& reply = refused.reply;
  const long growth_kb = Figures(pid()).peak_kb - idle.rss_kb;
  std::cout << "a merge request of 4,096 items of '<' (" << body.size() / 1000000.0
            << " MB): " << (reply ? reply->status : 0) << ", peak resident memory +"
            << growth_kb / kMB << " MB\n";
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->Header("Retry-After"), "1");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_FALSE(reply->Header("X-Request-ID").empty());
  EXPECT_TRUE(refused.closed);
  // The body and what it decodes to; the reply would have been 100 MB more.
  EXPECT_LT(growth_kb, 60 * kMB);
  EXPECT_EQ(Metric(ops_port_, "ciconfig_replies_refused_total{listener=\"config\"}"), "1");
  EXPECT_TRUE(WaitForMetric(ops_port_, "ciconfig_reply_bytes_reserved{listener=\"config\"}", "0",
                            seconds(10)));

  // Sixteen at once: each is refused, for its reply or, beyond the bodies that the budget
  // holds, for its body (its client may be cut off while still sending, before it reads the
  // 503), and the memory stays within the budget and the bodies being decoded.
  ResetPeak(pid());
  std::atomic<int> busy{0};
  std::atomic<int> cut{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      const Outcome parallel = Post(body);
      if (parallel.reply && parallel.reply->status == 503 &&
          parallel.reply->Header("Retry-After") == "1" && parallel.closed) {
        ++busy;
      } else if (!parallel.sent_all && !parallel.reply) {
        ++cut;
      } else {
        ++other;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const long parallel_growth_kb = Figures(pid()).peak_kb - idle.rss_kb;
  const long replies_refused =
      std::stol(Metric(ops_port_, "ciconfig_replies_refused_total{listener=\"config\"}"));
  const long bodies_refused =
      std::stol(Metric(ops_port_, "ciconfig_request_bodies_refused_total{listener=\"config\"}"));
  std::cout << "16 such requests at once: " << busy.load() << " answered 503 with Retry-After, "
            << cut.load() << " cut off while sending; " << replies_refused - 1
            << " refused for their replies, " << bodies_refused
            << " for their bodies; peak resident memory +" << parallel_growth_kb / kMB << " MB\n";
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(replies_refused - 1 + bodies_refused, 16);
  EXPECT_LT(parallel_growth_kb, 200 * kMB);

  // Merged replies that fit are answered, one far beyond the free size among them.
  for (const auto& [items, bytes] : {std::pair{3, 100}, std::pair{2, 1 << 20}}) {
    SCOPED_TRACE(std::to_string(items) + " items of " + std::to_string(bytes) + " bytes");
    Socket socket(service_->port());
    ASSERT_TRUE(socket.SendAll(SignedRequestBytes(signer_, MergeBody(items, bytes), true)));
    const std::optional<HttpReply> merged = socket.ReadReply(Millis(30000));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->status, 200);
    EXPECT_NE(merged->body.find("steps: [build]"), std::string::npos)
        << merged->body.substr(0, 300);
    EXPECT_NE(merged->body.find("\\u003c\\u003c"), std::string::npos);
    EXPECT_GT(merged->body.size(), static_cast<size_t>(items) * bytes * 6);
    EXPECT_FALSE(socket.WaitClosed(Millis(200)));
  }
  EXPECT_TRUE(WaitForMetric(ops_port_, "ciconfig_reply_bytes_reserved{listener=\"config\"}", "0",
                            seconds(10)));
}

// In fallback mode a repository that no central workflow selects gets back the items the CI
// server sent: that reply counts in the budget as a merged one does.
class FallbackReplyBudget : public ReplyBudget {
 protected:
  std::string Mode() const override { return "fallback"; }
};

TEST_F(FallbackReplyBudget, GivingBackTheItemsBeyondTheBudgetIsRefusedBeforeItIsBuilt) {
  const std::string body = MergeBody(4096, 4000, "nothing-central");
  const ProcFigures idle = Figures(pid());
  ResetPeak(pid());
  const Outcome refused = Post(body);
  const long growth_kb = Figures(pid()).peak_kb - idle.rss_kb;
  ASSERT_TRUE(refused.reply);
  EXPECT_EQ(refused.reply->status, 503);
  EXPECT_EQ(refused.reply->Header("Retry-After"), "1");
  EXPECT_TRUE(refused.closed);
  EXPECT_LT(growth_kb, 60 * kMB);
  EXPECT_EQ(Metric(ops_port_, "ciconfig_replies_refused_total{listener=\"config\"}"), "1");

  // Items that fit come back as they were sent.
  Socket socket(service_->port());
  ASSERT_TRUE(
      socket.SendAll(SignedRequestBytes(signer_, MergeBody(2, 1 << 20, "nothing-central"), true)));
  const std::optional<HttpReply> kept = socket.ReadReply(Millis(30000));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_NE(kept->body.find("\"name\":\"item1.yaml\""), std::string::npos);
  EXPECT_EQ(kept->body.find("steps: [build]"), std::string::npos);
  EXPECT_TRUE(WaitForMetric(ops_port_, "ciconfig_reply_bytes_reserved{listener=\"config\"}", "0",
                            seconds(10)));
}

}  // namespace
}  // namespace ciconfig::testing
