// The revision a scan carries, read from clones made here with the git CLI: the commit the work
// tree is at and its committer time, stamped on the snapshot with the scan's number and told
// by the record "serving workflows"; and the trees that name no commit.
#include "workflows/revision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "support.h"
#include "workflows/cache.h"

namespace ciconfig::workflows {
namespace {

using testing::Git;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::string>;

constexpr char kErrorPrefix[] = "failed to read the commit of HEAD: ";

// Commits everything in `work` with the committer time `committed` in the zone +05:30 and an
// author time a day earlier; the new commit's id.
std::string CommitAt(const std::string& work, long committed) {
  const std::string committer_date = std::to_string(committed) + " +0530";
  const std::string author_date = std::to_string(committed - 86400) + " +0530";
  testing::Shell("git -C " + work + " add -A && git -C " + work + " commit -q -m change --date='" +
                     author_date + "'",
                 {{"GIT_COMMITTER_DATE", committer_date},
                  {"GIT_COMMITTER_NAME", "test"},
                  {"GIT_COMMITTER_EMAIL", "test@localhost"},
                  {"GIT_AUTHOR_NAME", "test"},
                  {"GIT_AUTHOR_EMAIL", "test@localhost"},
                  {"GIT_CONFIG_NOSYSTEM", "1"},
                  {"HOME", "/nonexistent"}});
  return Git("-C " + work + " rev-parse HEAD");
}

TEST(RevisionTest, EachScanOfACloneCarriesTheCommitItReadAndItsNumber) {
  TempDir dir;
  const std::string clone = dir / "clone";
  Git("init -q -b main " + clone);
  WriteFile(clone + "/workflows/web/push/site.yaml", "steps:\n  - name: v0\n");
  WriteFile(clone + "/workflows/web/push/lint.yml", "steps:\n  - name: x\n");
  const std::string first = CommitAt(clone, 1612325106);

  Workflows workflows;
  LogCapture log(cilogger::kInfo);
  ASSERT_FALSE(ScanClone(workflows, clone));
  auto snapshot = workflows.Snapshot();
  EXPECT_EQ(snapshot->revision().commit, first);
  EXPECT_EQ(snapshot->revision().commit.size(), 40u);
  EXPECT_EQ(snapshot->revision().commit_time, 1612325106);
  EXPECT_EQ(snapshot->cache_version(), 1);
  EXPECT_EQ(log.Lines(),
            (Lines{"INFO read all workflows root_dir=" + clone + "/workflows",
                   "INFO workflows cache has been updated",
                   "INFO serving workflows revision=" + first + " cache_version=1 workflows=2"}));

  WriteFile(clone + "/workflows/web/tag/release.yaml", "steps:\n  - name: x\n");
  const std::string second = CommitAt(clone, 1646369107);
  // A detached HEAD names its commit as well.
  Git("-C " + clone + " checkout -q --detach");
  log.Clear();
  ASSERT_FALSE(ScanClone(workflows, clone));
  snapshot = workflows.Snapshot();
  EXPECT_EQ(snapshot->revision().commit, second);
  EXPECT_EQ(snapshot->revision().commit_time, 1646369107);
  EXPECT_EQ(snapshot->cache_version(), 2);
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[2],
            "INFO serving workflows revision=" + second + " cache_version=2 workflows=3");
}

TEST(RevisionTest, TreesThatNameNoCommitFailBeforeAnyScan) {
  TempDir dir;
  testing::MakeDirs(dir / "plain/workflows");
  Git("init -q -b main " + (dir / "unborn"));
  testing::MakeDirs(dir / "unborn/workflows");
  const std::string cases[] = {dir / "missing", dir / "plain", dir / "unborn"};

  Workflows workflows;
  for (const std::string& data_dir : cases) {
    SCOPED_TRACE(data_dir);
    const Result<Revision> revision = ReadRevision(data_dir);
    ASSERT_FALSE(revision.ok());
    EXPECT_TRUE(revision.error().message().starts_with(kErrorPrefix)) << revision.error().message();
    EXPECT_GT(revision.error().message().size(), sizeof kErrorPrefix) << revision.error().message();
    const Error scanned = ScanClone(workflows, data_dir);
    EXPECT_EQ(scanned.message(), revision.error().message());
  }
  // Not one scan began: the cache still holds the empty tree.
  EXPECT_EQ(workflows.GetVersion(), 0);
  EXPECT_EQ(workflows.Snapshot()->cache_version(), 0);
}

TEST(RevisionTest, AScanOfATreeThatIsNoCloneNamesNoCommit) {
  TempDir dir;
  WriteFile(dir / "workflows/web/push/site.yaml", "steps:\n  - name: x\n");
  Workflows workflows;
  ASSERT_FALSE(workflows.ReadAll(dir / "workflows"));
  EXPECT_EQ(workflows.Snapshot()->revision().commit, "");
  EXPECT_EQ(workflows.Snapshot()->cache_version(), 1);
}

}  // namespace
}  // namespace ciconfig::workflows
