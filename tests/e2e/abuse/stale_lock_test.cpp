// A clone interrupted hard: `sync` killed with SIGKILL in the middle of a large first pull or
// of a large update, and stale lock files left in .git. The clone is never corrupted (fsck
// passes, HEAD still names refs/heads/master), and the next run completes the work tree, or
// fails naming a stale lock and completes once the lock is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "abuse_support.h"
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

// Whatever happened before, the clone must be sound: objects and references intact, HEAD on
// refs/heads/master.
void ExpectSoundClone(const std::string& data) {
  const RunResult fsck = Run({"git", "-C", data, "fsck", "--no-progress"},
                             {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
  const RunResult head = Run({"git", "-C", data, "symbolic-ref", "HEAD"});
  EXPECT_EQ(head.out, "refs/heads/master\n") << head.err;
}

// The outcome of the run after the interruption: success with the work tree equal to the
// commit it checked out, or failure with "application failed" and a reason. Returns a line
// for the report.
std::string JudgeNextRun(const std::string& data, const std::string& remote,
                         const std::string& expected_commit) {
  const RunResult next = Sync(data, remote);
  ExpectSoundClone(data);
  if (next.status == 0) {
    const RunResult rev = Run({"git", "-C", data, "rev-parse", "HEAD"});
    EXPECT_EQ(rev.out, expected_commit + "\n");
    const RunResult status = Run({"git", "-C", data, "status", "--porcelain"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "") << "work tree differs from HEAD";
    return "succeeded, work tree complete";
  }
  EXPECT_EQ(next.status, 1) << next.out << next.err;
  const size_t at = next.out.find("application failed");
  EXPECT_NE(at, std::string::npos) << next.out;
  const size_t error = next.out.find("error", at);
  EXPECT_NE(error, std::string::npos) << next.out;
  // The reason: the error attribute on the line after the record, without colours.
  std::string reason = next.out.substr(error, next.out.find('\n', error) - error);
  reason = std::regex_replace(reason, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_GT(reason.size(), std::string("error: ").size()) << next.out;
  return "failed with " + reason;
}

// After a kill: the next run completes the work tree; or, when the kill landed while git's
// own lock on a reference or the index was held, it fails naming that lock and the run after
// the lock's removal completes the work tree.
void ExpectNextRunRecovers(const std::string& data, const std::string& remote,
                           const std::string& commit, const std::string& what) {
  const std::string outcome = JudgeNextRun(data, remote, commit);
  std::cout << what << ": next run " << outcome << "\n";
  if (outcome == "succeeded, work tree complete") return;
  std::string lock;
  std::smatch named;
  if (std::regex_search(outcome, named, std::regex("'([^']+\\.lock)'"))) {
    lock = named[1].str();
  } else if (outcome.find("the index is locked") != std::string::npos) {
    lock = data + "/.git/index.lock";
  }
  ASSERT_FALSE(lock.empty()) << "neither success nor a named lock: " << outcome;
  ASSERT_TRUE(std::filesystem::remove(lock)) << lock;
  const std::string unlocked = JudgeNextRun(data, remote, commit);
  std::cout << "  " << lock << " removed: next run " << unlocked << "\n";
  EXPECT_EQ(unlocked, "succeeded, work tree complete");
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
    ExpectNextRunRecovers(data, upstream.path(), commit, c.name);
  }
}

TEST_F(Interrupted, SyncKilledDuringAnUpdateCheckout) {
  upstream.Commit(LargeTree(1000, "first"));
  ASSERT_EQ(Sync(data, upstream.path()).status, 0);
  const std::string second = upstream.Commit(LargeTree(1000, "second"));
  // The update rewrites every file; the kill lands once the first one changed.
  const std::string probe = data + "/workflows/s0/push/w0.yaml";
  ASSERT_TRUE(KillSyncWhen(data, upstream.path(),
                           [&] { return ReadFile(probe).rfind("# second", 0) == 0; }));
  ExpectNextRunRecovers(data, upstream.path(), second, "killed during an update");
}

TEST_F(Interrupted, StaleLockFilesLeftInTheGitDirectory) {
  // A lock on what the pull must write fails the run naming the lock; once it is gone the
  // next run completes, even when the failed run had already written files.
  const std::map<std::string, std::string> first_outcome = {
      {"config.lock", "succeeded, work tree complete"},
      {"refs/heads/master.lock", "lock"},
      {"index.lock", "lock"},
  };
  for (const auto& [lock, expected] : first_outcome) {
    SCOPED_TRACE(lock);
    // A fresh clone, one commit behind upstream, with the stale lock planted.
    std::filesystem::remove_all(data);
    upstream.Commit({{"workflows/web/push/site.yaml", "steps: [" + lock + ", before]\n"}});
    ASSERT_EQ(Sync(data, upstream.path()).status, 0);
    const std::string next =
        upstream.Commit({{"workflows/web/push/site.yaml", "steps: [" + lock + ", after]\n"}});
    WriteFile(data + "/.git/" + lock, "");
    const std::string locked = JudgeNextRun(data, upstream.path(), next);
    std::cout << "stale " << lock << ": next run " << locked << "\n";
    if (expected == "lock") {
      EXPECT_NE(locked.find("lock"), std::string::npos) << locked;
    } else {
      EXPECT_EQ(locked, expected);
    }
    std::filesystem::remove(data + "/.git/" + lock);
    const std::string unlocked = JudgeNextRun(data, upstream.path(), next);
    std::cout << "  lock removed: next run " << unlocked << "\n";
    EXPECT_EQ(unlocked, "succeeded, work tree complete");
  }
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
  EXPECT_EQ(JudgeNextRun(data, upstream.path(), next), "succeeded, work tree complete");
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/a.yaml"), "a: 2\n");
  EXPECT_EQ(ReadFile(data + "/workflows/web/push/d.yaml"), "d: 2\n");
  EXPECT_FALSE(std::filesystem::exists(data + "/workflows/web/push/c.yaml"));
  EXPECT_FALSE(std::filesystem::exists(data + "/.git/ciconfig-checkout"));
}

}  // namespace
}  // namespace ciconfig::testing
