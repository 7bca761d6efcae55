// A clone interrupted hard: `sync` killed with SIGKILL in the middle of a large first pull, at
// moments spread over a large update (its reference updates included), and stale lock files
// left in .git. The clone is never corrupted (fsck passes, HEAD still names
// refs/heads/master), and the next run always succeeds: it removes the git lock files that a
// killed run left, each with a WARN record naming it, and completes the work tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "abuse_support.h"
#include "clone_checks.h"
#include "git_servers.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Many workflow files of incompressible text: a pull that takes a while to fetch and to
// check out. `tag` makes every file differ from another generation.
std::map<std::string, std::optional<std::string>> LargeTree(int files, const std::string& tag) {
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(tag)));
  std::map<std::string, std::optional<std::string>> tree;
  for (int i = 0; i < files; ++i) {
    std::string content = "# " + tag + "\n";
    while (content.size() < 16 * 1024) content += std::to_string(random()) + "\n";
    tree["workflows/s" + std::to_string(i % 20) + "/push/w" + std::to_string(i) + ".yaml"] =
        content;
  }
  return tree;
}

RunResult Sync(const std::string& data, const std::string& remote) {
  return Run({BinaryPath(), "sync", "--data-dir", data, "--repository", remote}, {}, seconds(120));
}

// The run after an interruption: it succeeds and leaves the clone complete at `commit`, with
// no lock left. Returns its output.
std::string ExpectNextRunSucceeds(const std::string& data, const std::string& remote,
                                  const std::string& commit) {
  const RunResult next = Sync(data, remote);
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(CloneProblems(data, commit), "");
  return std::regex_replace(next.out, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Starts `sync` and kills it with SIGKILL as soon as `ready` holds; false when the sync ended
// before that.
bool KillSyncWhen(const std::string& data, const std::string& remote,
                  const std::function<bool()>& ready) {
  Process sync({BinaryPath(), "sync", "--data-dir", data, "--repository", remote});
  const auto deadline = Clock::now() + seconds(60);
  while (Clock::now() < deadline && sync.running()) {
    if (ready()) {
      sync.Signal(SIGKILL);
      sync.Wait(seconds(10));
      return true;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

bool AnyFileUnder(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// Where the first clone of `data` is being written: the staging directory beside it while
// there is one, else `data` itself.
std::string FirstCloneDir(const std::string& data) {
  const std::filesystem::path path(data);
  const std::string prefix = "." + path.filename().string() + ".ciconfig-clone.";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(path.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) return it->path().string();
  }
  return data;
}

struct Interrupted : ::testing::Test {
  TempDir dir;
  UpstreamRepo upstream{dir.path()};
  TempDir work;
  std::string data = work.path() + "/clone";
};

TEST_F(Interrupted, SyncKilledDuringTheFirstFetchOrCheckout) {
  const std::string commit = upstream.Commit(LargeTree(1000, "first"));
  struct Case {
    std::string name;
    std::function<bool()> ready;
  };
  const Case cases[] = {
      {"killed while fetching",
       [&] { return AnyFileUnder(FirstCloneDir(data) + "/.git/objects/pack"); }},
      {"killed while checking out",
       [&] { return AnyFileUnder(FirstCloneDir(data) + "/workflows"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    ASSERT_TRUE(KillSyncWhen(data, upstream.path(), c.ready)) << "sync ended before the kill";
    ExpectNextRunSucceeds(data, upstream.path(), commit);
  }
}

// Points `count` new branches of the bare repository `bare` at `commit`, so that a fetch
// writes as many references (a lock file each, for a moment).
void AddBranches(const std::string& bare, const std::string& commit, int count) {
  std::string commands;
  for (int i = 0; i < count; ++i)
    commands += "create refs/heads/b" + std::to_string(i) + " " + commit + "\n";
  const RunResult made = testing::Run({"git", "--git-dir", bare, "update-ref", "--stdin"}, {},
                                      seconds(60), "", commands);
  ASSERT_EQ(made.status, 0) << made.err;
}

// An update that fetches 16 MB, writes 1,500 references and rewrites 1,000 files, killed at
// moments spread from its start to its end, and while it holds a reference's lock; each time
// from the same clone one commit behind.
TEST_F(Interrupted, SyncKilledAtMomentsSpreadOverAnUpdate) {
  upstream.Commit(LargeTree(1000, "first"));
  const std::string before = work.path() + "/before";
  ASSERT_EQ(Sync(before, upstream.path()).status, 0);
  const std::string second = upstream.Commit(LargeTree(1000, "second"));
  AddBranches(upstream.path(), second, 1500);
  const auto restore = [&] {
    std::filesystem::remove_all(data);
    ASSERT_EQ(testing::Run({"cp", "-a", before, data}).status, 0);
  };

  restore();
  const auto start = Clock::now();
  ASSERT_EQ(Sync(data, upstream.path()).status, 0);
  const auto full = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::cout << "a whole update took " << full.count() << " ms\n";

  constexpr int kKills = 12;
  int locks_left = 0;
  const auto judge = [&](const std::string& what) {
    std::string found = GitLocksIn(data);
    const bool left = !found.empty();
    for (size_t at; (at = found.find(data + "/.git/")) != std::string::npos;) {
      found.replace(at, data.size() + 6, "");
    }
    locks_left += left;
    const std::string out = ExpectNextRunSucceeds(data, upstream.path(), second);
    if (left) {
      EXPECT_NE(out.find("WARN  removed stale lock file"), std::string::npos) << out;
    }
    std::replace(found.begin(), found.end(), '\n', ' ');
    std::cout << what << ": " << (left ? "left " + found + "for" : "no git lock left for")
              << " the next run, which succeeded\n";
  };
  for (int i = 0; i < kKills; ++i) {
    const milliseconds delay = full * (2 * i + 1) / (2 * kKills);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    restore();
    {
      Process sync({BinaryPath(), "sync", "--data-dir", data, "--repository", upstream.path()});
      std::this_thread::sleep_for(delay);
      sync.Signal(SIGKILL);
      ASSERT_TRUE(sync.Wait(seconds(10)).has_value());
    }
    judge("killed after " + std::to_string(delay.count()) + " ms");
  }
  // The moments a reference's lock is held are short: aimed at, by watching for one.
  const std::string refs = data + "/.git/refs";
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("killed while writing references, attempt " + std::to_string(attempt));
    restore();
    ASSERT_TRUE(KillSyncWhen(data, upstream.path(), [&] {
      return GitLocksIn(data).find(refs) != std::string::npos;
    })) << "sync ended before the kill";
    judge("killed while a reference's lock was seen");
  }
  std::cout << locks_left << " of " << kKills + 4 << " kills left a git lock behind\n";
}

TEST_F(Interrupted, StaleLockFilesAreRemovedBeforeThePull) {
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [before]\n"}});
  ASSERT_EQ(Sync(data, upstream.path()).status, 0);
  const std::string next = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [after]\n"}});
  // Each lock on what the pull writes, as a process killed while writing it leaves it.
  const std::vector<std::string> locks = {
      "config.lock",   "index.lock",      "packed-refs.lock",       "shallow.lock",
      "HEAD.lock",     "FETCH_HEAD.lock", "refs/heads/master.lock", "refs/remotes/origin/main.lock",
      "logs/HEAD.lock"};
  for (const std::string& lock : locks) WriteFile(data + "/.git/" + lock, "");
  const std::string out = ExpectNextRunSucceeds(data, upstream.path(), next);
  for (const std::string& lock : locks) {
    EXPECT_NE(out.find("WARN  removed stale lock file\n  └─ path: " + data + "/.git/" + lock),
              std::string::npos)
        << lock << "\n"
        << out;
  }
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/site.yaml"), "steps: [after]\n");
}

// The state a kill mid-checkout leaves, made by hand: the record of the commit being checked
// out, one file of it half written and one removed, the branch still on the old commit. The
// next run finishes that checkout, but a local edit of a file the checkout was not changing is
// still refused.
TEST_F(Interrupted, AHalfDoneCheckoutIsFinishedAndLocalEditsElsewhereAreStillRefused) {
  upstream.Commit({{"workflows/web/push/a.yaml", "a: 1\n"},
                   {"workflows/web/push/b.yaml", "b: 1\n"},
                   {"workflows/web/push/c.yaml", "c: 1\n"}});
  ASSERT_EQ(Sync(data, upstream.path()).status, 0);
  const std::string next = upstream.Commit({{"workflows/web/push/a.yaml", "a: 2\n"},
                                            {"workflows/web/push/c.yaml", std::nullopt},
                                            {"workflows/web/push/d.yaml", "d: 2\n"}});
  ASSERT_EQ(testing::Run({"git", "-C", data, "fetch", "-q", "origin"}).status, 0);
  WriteFile(data + "/.git/ciconfig-checkout", next + "\n");
  WriteFile(data + "/workflows/web/push/a.yaml", "a:");
  std::filesystem::remove(data + "/workflows/web/push/c.yaml");

  WriteFile(data + "/workflows/web/push/b.yaml", "b: local edit\n");
  const RunResult refused = Sync(data, upstream.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("worktree contains unstaged changes"), std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/b.yaml"), "b: local edit\n");

  WriteFile(data + "/workflows/web/push/b.yaml", "b: 1\n");
  ExpectNextRunSucceeds(data, upstream.path(), next);
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/a.yaml"), "a: 2\n");
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/d.yaml"), "d: 2\n");
  EXPECT_FALSE(std::filesystem::exists(data + "/workflows/web/push/c.yaml"));
  EXPECT_FALSE(std::filesystem::exists(data + "/.git/ciconfig-checkout"));
}

}  // namespace
}  // namespace ciconfig::testing
