// The clone's own lock and the removal of git lock files left by a process that died. The
// lock is an flock, so two holders in one process exclude each other as two processes do.
#include "reposync/clone_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "log_capture.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;
using reposync::CloneLock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

class CloneLockTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(git_dir_); }
  TempDir dir_;
  std::string git_dir_ = dir_ / "data/.git/";
  LogCapture log_;
};

TEST_F(CloneLockTest, ASecondHolderWaitsThenFailsSayingTheDirectoryIsInUse) {
  Result<CloneLock> first = CloneLock::Acquire(git_dir_, "data", milliseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value().held());

  Result<CloneLock> second = CloneLock::Acquire(git_dir_, "data", milliseconds(300));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().IsDataDirInUse());
  EXPECT_EQ(second.error().message(),
            "data directory data is in use by another process: its lock " + git_dir_ +
                "ciconfig-pull-lock was not released within 300 ms");
  EXPECT_THAT(log_.Lines(),
              ::testing::ElementsAre("WARN wait for data directory in use data_dir=data"));

  // Released while a third waits: the third gets it.
  std::future<bool> third = std::async(std::launch::async, [&] {
    Result<CloneLock> lock = CloneLock::Acquire(git_dir_, "data", std::chrono::seconds(60));
    return lock.ok() && lock.value().held();
  });
  std::this_thread::sleep_for(milliseconds(100));
  { CloneLock released = std::move(first.value()); }
  ASSERT_EQ(third.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(third.get());
  // The lock file stays: a removed one could be held twice.
  EXPECT_TRUE(fs::exists(git_dir_ + "ciconfig-pull-lock"));
}

TEST_F(CloneLockTest, StaleGitLocksAndCutPacksAreRemovedAndNothingBeyondALinkIsTouched) {
  const std::set<std::string> stale = {"index.lock",
                                       "config.lock",
                                       "packed-refs.lock",
                                       "shallow.lock",
                                       "HEAD.lock",
                                       "FETCH_HEAD.lock",
                                       "refs/heads/master.lock",
                                       "refs/remotes/origin/main.lock",
                                       "refs/tags/v1/deep.lock",
                                       "logs/HEAD.lock",
                                       "logs/refs/heads/master.lock"};
  for (const std::string& name : stale) {
    MakeDirs(fs::path(git_dir_ + name).parent_path());
    WriteFile(git_dir_ + name, "");
  }
  // Kept: not a lock, a lock of something else, or reached only through a link.
  const std::set<std::string> kept = {"refs/heads/main", "objects/pack/pack-0123abcd.pack",
                                      "objects/ab/cdef.lock", "ciconfig-pull-lock", "index"};
  for (const std::string& name : kept) {
    MakeDirs(fs::path(git_dir_ + name).parent_path());
    WriteFile(git_dir_ + name, "");
  }
  MakeDirs(dir_ / "outside");
  WriteFile(dir_ / "outside/victim.lock", "");
  fs::create_directory_symlink(dir_ / "outside", git_dir_ + "refs/linked");
  fs::create_symlink(dir_ / "outside/victim.lock", git_dir_ + "linked.lock");

  // Packs cut short, as a fetch or a seeding killed half-way leaves them.
  for (const char* name : {"pack_git2_Ab3dE1", "tmp_seed_pack-0123abcd.pack"}) {
    WriteFile(git_dir_ + "objects/pack/" + name, "PACK");
  }

  reposync::RemoveStaleGitLocks(git_dir_);

  std::set<std::string> warned;
  for (const std::string& line : log_.Lines()) {
    warned.insert(line.substr(0, line.find(git_dir_)) +
                  line.substr(line.find(git_dir_) + git_dir_.size()));
  }
  std::set<std::string> expected;
  for (const std::string& name : stale)
    expected.insert("WARN removed stale lock file path=" + name);
  expected.insert("WARN removed stale temporary file path=objects/pack/pack_git2_Ab3dE1");
  expected.insert(
      "WARN removed stale temporary file path=objects/pack/tmp_seed_pack-0123abcd.pack");
  EXPECT_EQ(warned, expected);
  EXPECT_FALSE(fs::exists(git_dir_ + "objects/pack/pack_git2_Ab3dE1"));
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(git_dir_ + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(git_dir_ + name)) << name;
  EXPECT_TRUE(fs::exists(dir_ / "outside/victim.lock"));
  EXPECT_TRUE(fs::is_symlink(git_dir_ + "linked.lock"));
}

}  // namespace
}  // namespace ciconfig::testing
