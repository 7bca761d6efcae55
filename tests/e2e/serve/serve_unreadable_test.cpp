// One commit of workflow files that cannot be read, pushed to the repository that the real
// service mirrors: the reload that pulls it and a restart on the clone both keep the service
// running, serve the rest of the tree and log one warning for each file left out.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr size_t kLargestWorkflow = 4 << 20;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Skipped {
  std::string name;
  std::string error;  // after "<path>: "
};

// Commits, in one commit, a new version of site.yaml, a new workflow and one workflow file of
// each unreadable kind that a repository can hold.
std::vector<Skipped> CommitUnreadable(WorkflowRemote& remote) {
  const std::string push = "workflows/web/push/";
  WriteFile(remote.path() + "/" + push + "site.yaml", "steps: [v1]\n");
  WriteFile(remote.path() + "/" + push + "new.yaml", "steps: [new]\n");
  WriteFile(remote.path() + "/" + push + "oversized.yaml",
            "steps: [oversized]\n" + std::string(kLargestWorkflow, '#') + "\n");
  std::map<std::string, std::string> links = {
      {push + "dangling.yaml", "missing.yaml"},
      {push + "to-directory.yaml", "."},
      {push + "to-itself.yaml", "to-itself.yaml"},
      // chain-41.yaml -> link-40 -> ... -> link-1 -> site.yaml: one link more than is followed.
      {push + "link-1", "site.yaml"},
      {push + "chain-41.yaml", "link-40"},
  };
  for (int i = 2; i <= 40; ++i) {
    links[push + "link-" + std::to_string(i)] = "link-" + std::to_string(i - 1);
  }
  remote.CommitLinks(links, "unreadable workflows");
  return {
      {"chain-41.yaml", "open|too many levels of symbolic links"},
      {"dangling.yaml", "open|no such file or directory"},
      {"oversized.yaml", "read|larger than 4 MiB, the most a workflow file may hold"},
      {"to-directory.yaml", "read|is a directory"},
      {"to-itself.yaml", "open|too many levels of symbolic links"},
  };
}

// The log of `process` has one warning for each of `skipped`, naming it and the reason.
void ExpectOneWarningEach(Process& process, const std::string& clone,
                          const std::vector<Skipped>& skipped) {
  const std::string log = StripColours(process.out());
  EXPECT_EQ(Count(log, "skip workflow file"), skipped.size()) << log;
  for (const Skipped& file : skipped) {
    const size_t bar = file.error.find('|');
    const std::string record =
        "WARN  skip workflow file\n  ├─ suffix: web\n  ├─ action: push\n"
        "  ├─ workflow: " +
        file.name + "\n  └─ error: " + file.error.substr(0, bar) + " " + clone +
        "/workflows/web/push/" + file.name + ": " + file.error.substr(bar + 1) + "\n";
    EXPECT_EQ(Count(log, record), 1u) << record << "\n" << log;
  }
}

// A reply for web/push that holds the rest of the tree and nothing skipped.
void ExpectServedWithoutSkipped(int port, const Signer& signer,
                                const std::vector<Skipped>& skipped) {
  const auto reply = SignedPost(port, signer, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  for (const char* served : {"\"build.yaml\"", "\"new.yaml\"", "steps: [v1]"}) {
    EXPECT_NE(reply->body.find(served), std::string::npos) << served << "\n" << reply->body;
  }
  for (const Skipped& file : skipped) {
    EXPECT_EQ(reply->body.find(file.name), std::string::npos) << file.name;
  }
  EXPECT_EQ(reply->body.find("oversized"), std::string::npos);
}

TEST(ServeUnreadable, ACommitOfUnreadableWorkflowsIsSkippedOnReloadAndOnRestart) {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  const std::string clone = data / "clone";
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"},
                 {"workflows/web/push/build.yaml", "steps: [build]\n"}});
  KeyEndpoint key(signer.PublicKeyPem());
  auto service =
      std::make_unique<Service>(clone, remote.path(), key.url(), EnvChanges{{"PLUGIN_DEBUG", {}}});
  ASSERT_TRUE(service->WaitReady()) << service->process().out();
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v0]"));

  const std::vector<Skipped> skipped = CommitUnreadable(remote);
  service->process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "steps: [v1]"))
      << service->process().out() << service->process().err();
  EXPECT_TRUE(service->process().running());
  ExpectServedWithoutSkipped(service->port(), signer, skipped);
  ExpectOneWarningEach(service->process(), clone, skipped);
  service->process().Signal(SIGTERM);
  const auto stopped = service->process().Wait(seconds(15));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);

  // A restart on the same clone starts and serves the same tree.
  service =
      std::make_unique<Service>(clone, remote.path(), key.url(), EnvChanges{{"PLUGIN_DEBUG", {}}});
  ASSERT_TRUE(service->WaitReady()) << service->process().out() << service->process().err();
  ExpectServedWithoutSkipped(service->port(), signer, skipped);
  ExpectOneWarningEach(service->process(), clone, skipped);
  EXPECT_TRUE(service->process().running());
}

}  // namespace
}  // namespace ciconfig::testing
