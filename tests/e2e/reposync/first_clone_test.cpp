// The first clone is built beside the data directory and moved into place when complete:
// what the data directory's parent holds after each outcome, leftovers of killed runs and
// what may never be taken for one, and the forms a data directory path takes. (Kills at
// moments spread over a clone: tests/e2e/abuse; relative and unwritable places for the data
// directory and two first runs at once: sync_command_test.)
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/reposync.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;
using reposync::SyncRepository;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The names in `dir`, hidden ones included.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A clone at `data` that HEAD, the index and the work tree agree on, at `commit`.
void ExpectCompleteClone(const std::string& data, const std::string& commit) {
  EXPECT_EQ(Git("-C " + data + " symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_EQ(Git("-C " + data + " rev-parse HEAD"), commit);
  EXPECT_EQ(Git("-C " + data + " status --porcelain"), "");
  // Nothing ties the clone to the directory it was built in.
  EXPECT_THAT(ReadFile(data + "/.git/config"), Not(HasSubstr("ciconfig-clone")));
}

class FirstCloneTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  UpstreamRepo upstream_{tmp_.path()};
  TempDir parent_;  // holds nothing but what the sync makes
  std::string data_ = parent_ / "data";
  LogCapture log_;
};

// Whatever step of the first run fails, the parent is left as it was.
TEST_F(FirstCloneTest, FailedFirstRunsLeaveNothingBehind) {
  const std::string empty_remote = upstream_.path();
  struct Case {
    std::string name;
    std::string remote;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty remote", empty_remote, "remote repository is empty"},
      {"missing remote", tmp_ / "missing.git", "repository not found"},
      {"unsupported scheme", "ftp://127.0.0.1/r.git", "transport: unsupported scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    EXPECT_EQ(SyncRepository(data_, c.remote).message(), c.error);
    EXPECT_THAT(log_.Lines(),
                ElementsAre("INFO sync local workflows with remote data_dir=" + data_ +
                                " remote=" + c.remote,
                            "INFO create directory", "INFO initialize repository",
                            "INFO pull from remote url=" + c.remote, "ERROR failed pull"));
    EXPECT_EQ(Entries(parent_.path()), std::set<std::string>{});
  }
}

TEST_F(FirstCloneTest, LeftoversOfKilledRunsAreRemovedAndNothingElse) {
  const std::string commit = upstream_.Commit({{"workflows/a/push/w.yaml", "1\n"}});
  // What a link inside a leftover leads to stays.
  MakeDirs(tmp_ / "precious");
  WriteFile(tmp_ / "precious/file", "keep\n");

  const std::string leftover = parent_ / ".data.ciconfig-clone.k1lled00";
  MakeDirs(leftover + "/.git/objects/pack");
  WriteFile(leftover + "/.git/objects/pack/pack-1.pack", "half");
  WriteFile(leftover + "/workflows/a/push/w.yaml", "1");
  fs::create_directory_symlink(tmp_ / "precious", leftover + "/workflows/link");
  chmod((leftover + "/.git/objects/pack/pack-1.pack").c_str(), 0444);

  // Still being filled by a live run: its lock is held (here by this test).
  const std::string in_use = parent_ / ".data.ciconfig-clone.a11ve000";
  MakeDirs(in_use + "/.git");
  const int lock = open(in_use.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  // Names this program never gives, or not a directory it made.
  const std::vector<std::string> not_ours = {
      ".data.ciconfig-clone.short",     ".data.ciconfig-clone.UPPER000",
      "data.ciconfig-clone.abcd1234",   ".other.ciconfig-clone.abcd1234",
      ".data.ciconfig-clone.abcd12345", ".data.ciconfig-clone.abc-1234",
  };
  for (const std::string& name : not_ours) MakeDirs(parent_ / name);
  const std::string link = parent_ / ".data.ciconfig-clone.l1nk0000";
  fs::create_directory_symlink(tmp_ / "precious", link);
  const std::string file = parent_ / ".data.ciconfig-clone.f1le0000";
  WriteFile(file, "not a directory\n");

  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_THAT(log_.Lines(), Contains("WARN removed unfinished clone path=" + leftover));
  std::set<std::string> expected = {"data", ".data.ciconfig-clone.a11ve000",
                                    ".data.ciconfig-clone.l1nk0000",
                                    ".data.ciconfig-clone.f1le0000"};
  expected.insert(not_ours.begin(), not_ours.end());
  EXPECT_EQ(Entries(parent_.path()), expected);
  EXPECT_EQ(ReadFile(tmp_ / "precious/file"), "keep\n");
  EXPECT_TRUE(fs::is_directory(in_use + "/.git"));
  ExpectCompleteClone(data_, commit);

  // Once its run has ended (the lock is gone), the next run removes it too, on the opening
  // path as well.
  close(lock);
  log_.Clear();
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO sync local workflows with remote data_dir=" + data_ +
                                            " remote=" + upstream_.path(),
                                        "WARN removed unfinished clone path=" + in_use,
                                        "INFO pull from remote url=" + upstream_.path(),
                                        "INFO already up-to-date"));
  expected.erase(".data.ciconfig-clone.a11ve000");
  EXPECT_EQ(Entries(parent_.path()), expected);
}

TEST_F(FirstCloneTest, DataDirectoryPathForms) {
  const std::string commit = upstream_.Commit({{"workflows/a/push/w.yaml", "1\n"}});
  const std::string remote = upstream_.path();

  // A trailing separator names the same directory.
  ASSERT_FALSE(SyncRepository(parent_ / "slash/", remote));
  ExpectCompleteClone(parent_ / "slash", commit);

  // Missing parents are made; the staging directory sits beside the data directory, below
  // them, and is gone afterwards.
  ASSERT_FALSE(SyncRepository(parent_ / "x/y/data", remote));
  ExpectCompleteClone(parent_ / "x/y/data", commit);
  EXPECT_EQ(Entries(parent_ / "x/y"), std::set<std::string>{"data"});

  // Reached through a link to a directory: the clone is made where the link leads.
  MakeDirs(tmp_ / "volume");
  fs::create_directory_symlink(tmp_ / "volume", parent_ / "via-link");
  ASSERT_FALSE(SyncRepository(parent_ / "via-link/data", remote));
  ExpectCompleteClone(tmp_ / "volume/data", commit);
  EXPECT_EQ(Entries(tmp_ / "volume"), std::set<std::string>{"data"});

  // A link that leads nowhere is the user's: refused before any cloning, and left as it was.
  const std::string dangling = parent_ / "dangling";
  fs::create_directory_symlink(tmp_ / "nowhere", dangling);
  log_.Clear();
  EXPECT_EQ(SyncRepository(dangling, remote).message(), "mkdir " + dangling + ": File exists");
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO sync local workflows with remote data_dir=" +
                                            dangling + " remote=" + remote,
                                        "INFO create directory",
                                        "ERROR failed to create directory path=" + dangling));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));

  // A link to an existing directory is an existing data directory: opened, and an empty one
  // is refused with nothing made in it.
  MakeDirs(tmp_ / "mounted");
  fs::create_directory_symlink(tmp_ / "mounted", parent_ / "to-empty");
  EXPECT_EQ(SyncRepository(parent_ / "to-empty", remote).message(), "repository does not exist");
  EXPECT_TRUE(fs::is_empty(tmp_ / "mounted"));

  // A path that ends in "..": no entry of that name can be made.
  log_.Clear();
  EXPECT_EQ(SyncRepository(parent_ / "none/..", remote).message(),
            "mkdir " + parent_ / "none/.." + ": Invalid argument");
  EXPECT_EQ(log_.Lines().back(), "ERROR failed to create directory path=" + parent_ / "none/..");

  std::set<std::string> expected = {"slash", "x", "via-link", "dangling", "to-empty"};
  EXPECT_EQ(Entries(parent_.path()), expected);
}

}  // namespace
}  // namespace ciconfig::testing
