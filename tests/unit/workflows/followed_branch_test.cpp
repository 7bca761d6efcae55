// The branch the mirror follows, read from clones made here with the git CLI: the remote's
// HEAD when the clone records it, else the one remote branch at the merged commit.
#include "workflows/followed_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_servers.h"
#include "support.h"

namespace ciconfig::workflows {
namespace {

using testing::Git;

TEST(FollowedBranchTest, RemoteHeadElseTheOneBranchAtTheMergedCommit) {
  testing::TempDir dir;
  testing::UpstreamRepo upstream(dir.path());
  upstream.Commit({{"workflows/web/push/a.yaml", "steps: []\n"}});
  // A branch made from the tip and pushed, not moved since.
  upstream.Commit({}, "main");
  Git("-C " + upstream.path() + " branch dev main");

  struct Case {
    std::string name;
    std::vector<std::string> prepare;  // git commands run in the clone
    std::string expected;
  };
  const Case cases[] = {
      {"remote HEAD recorded", {}, "main"},
      {"no remote HEAD, two branches at the merged commit", {"remote set-head origin -d"}, ""},
      {"no remote HEAD, one branch at the merged commit",
       {"remote set-head origin -d", "update-ref -d refs/remotes/origin/dev"},
       "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const std::string clone = work.path() + "/clone";
    Git("clone -q " + upstream.path() + " " + clone);
    for (const std::string& command : c.prepare) Git("-C " + clone + " " + command);
    EXPECT_EQ(FollowedBranch(clone), c.expected);
  }
  EXPECT_EQ(FollowedBranch(dir.path() + "/no-such-clone"), "");
}

}  // namespace
}  // namespace ciconfig::workflows
