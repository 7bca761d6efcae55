// A first clone killed hard, as an OOM kill or a node drain does: `sync` against a git daemon
// on loopback, killed with SIGKILL at moments spread from its start to the end of a whole
// clone (measured first), the writing of its 1,000 references included. Whenever the kill
// lands, the data directory is either absent or a complete clone, and the next run succeeds,
// leaving a complete clone with no lock left and nothing else beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "clone_checks.h"
#include "git_servers.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Enough incompressible workflow files that fetching, indexing and checking them out takes
// a few hundred milliseconds.
std::map<std::string, std::optional<std::string>> BulkyTree() {
  std::mt19937_64 random(22);
  std::map<std::string, std::optional<std::string>> tree;
  for (int i = 0; i < 800; ++i) {
    std::string content = "# workflow " + std::to_string(i) + "\n";
    while (content.size() < 20 * 1024) content += std::to_string(random()) + "\n";
    tree["workflows/s" + std::to_string(i % 16) + "/push/w" + std::to_string(i) + ".yaml"] =
        content;
  }
  return tree;
}

RunResult Sync(const std::string& data, const std::string& url) {
  return Run({BinaryPath(), "sync", "-d", data, "-r", url}, {}, std::chrono::seconds(120));
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Problems with the clone at `data`, which should be complete at `commit` with `files`
// tracked files; empty when there are none.
std::string CompleteCloneProblems(const std::string& data, const std::string& commit,
                                  size_t files) {
  std::string problems = CloneProblems(data, commit);
  const RunResult tracked = Run({"git", "-C", data, "ls-files"});
  if (static_cast<size_t>(std::count(tracked.out.begin(), tracked.out.end(), '\n')) != files) {
    problems += "tracked files: " + std::to_string(files) + " expected\n";
  }
  return problems;
}

TEST(FirstCloneKilled, EveryKillLeavesNoDataDirectoryOrACompleteOneAndTheNextRunSucceeds) {
  TempDir root;
  const std::map<std::string, std::optional<std::string>> tree = BulkyTree();
  UpstreamRepo upstream(root.path());
  const std::string commit = upstream.Commit(tree);
  // Branches the clone writes a reference for, each under a lock for a moment.
  std::string branches;
  for (int i = 0; i < 1000; ++i) {
    branches += "create refs/heads/b" + std::to_string(i) + " " + commit + "\n";
  }
  ASSERT_EQ(testing::Run({"git", "--git-dir", upstream.path(), "update-ref", "--stdin"}, {},
                         std::chrono::seconds(60), "", branches)
                .status,
            0);
  GitDaemon daemon(root.path());
  const std::string url = daemon.Url("upstream.git");

  // The length of a whole first clone, from the start of the process to its exit.
  TempDir measured;
  const auto start = Clock::now();
  const RunResult whole = Sync(measured / "data", url);
  const auto full = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ASSERT_EQ(CompleteCloneProblems(measured / "data", commit, tree.size()), "");
  std::cout << "a whole first clone took " << full.count() << " ms\n";

  constexpr int kKills = 16;
  int absent = 0, staged = 0, complete = 0;
  for (int i = 0; i < kKills; ++i) {
    // Denser at the start, where a process makes its directories and repository within a
    // few milliseconds, then spread to the end of a whole clone.
    const milliseconds delay = full * (i * i) / ((kKills - 1) * (kKills - 1));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    TempDir parent;
    const std::string data = parent / "data";
    {
      Process sync({BinaryPath(), "sync", "-d", data, "-r", url});
      std::this_thread::sleep_for(delay);
      sync.Signal(SIGKILL);
      ASSERT_TRUE(sync.Wait(std::chrono::seconds(10)).has_value());
    }

    // What the kill left: no data directory, or one that is complete.
    const std::set<std::string> left = Entries(parent.path());
    if (left.count("data")) {
      ++complete;
      EXPECT_EQ(CompleteCloneProblems(data, commit, tree.size()), "")
          << "the kill left a data directory that is not a complete clone";
    } else if (!left.empty()) {
      ++staged;
    } else {
      ++absent;
    }

    const RunResult next = Sync(data, url);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(CompleteCloneProblems(data, commit, tree.size()), "");
    EXPECT_EQ(Entries(parent.path()), std::set<std::string>{"data"});
  }
  std::cout << kKills << " kills: " << absent << " before anything was made, " << staged
            << " during the clone (a staging directory left), " << complete
            << " after the clone was in place\n";
  // The series is worth something only if kills landed while the clone was being made.
  EXPECT_GE(staged, kKills / 4);
}

}  // namespace
}  // namespace ciconfig::testing
