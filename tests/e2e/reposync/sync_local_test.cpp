// Synchronisation against local repositories (plain paths and file:// URLs): the creation
// and opening paths, their records, and the pull's outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/reposync.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using reposync::PullOutcome;
using reposync::Repository;
using reposync::SyncRepository;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs git status in porcelain form, which prints one line for each changed or untracked file, so
// an empty result means that the worktree and the index match HEAD. Ignored files do not show up
// in it.
std::string Quiet(const std::string& dir) { return Git("-C " + dir + " status --porcelain"); }

// GoogleTest builds a new fixture for each test, so no repository or record carries over. The
// order of the members matters: upstream_ and data_ take their paths from tmp_, which must be
// built first and, as members are destroyed in reverse, goes last. The upstream starts without
// commits, and data_ is only a path: nothing exists there until a sync creates it.
class LocalSyncTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  UpstreamRepo upstream_{tmp_.path()};
  std::string data_ = tmp_ / "data";
  // Records pile up over the whole test, so a test that checks one run's records clears them just
  // before that run.
  LogCapture log_;
};

TEST_F(LocalSyncTest, CreatesCloneThenReportsUpToDateThenAppliesNewCommits) {
  upstream_.Commit({{"workflows/lib/push/build.yaml", "steps: []\n"}});
  // Neither "a" nor "a/b" exists yet, so the sync has to create three levels of directories.
  const std::string data = tmp_ / "a/b/data";
  // The mask applies to the whole process, so it is put back before the first assertion: a failing
  // ASSERT returns at once and would leave it set for later tests. Directories requested with mode
  // 0777 come out as 0750, because 027 takes away the group's write bit and all bits of others.
  mode_t old_mask = umask(027);
  Error first = SyncRepository(data, upstream_.path());
  umask(old_mask);
  ASSERT_FALSE(first) << first.message();
  // ElementsAre checks the number and the order of records as well as their texts. A pull that
  // applies changes therefore adds nothing after "pull from remote"; only a pull without changes
  // has a closing record.
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO sync local workflows with remote data_dir=" + data +
                                            " remote=" + upstream_.path(),
                                        "INFO create directory", "INFO initialize repository",
                                        "INFO pull from remote url=" + upstream_.path()));
  for (const std::string& dir : {tmp_ / "a", tmp_ / "a/b", data}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so
    // these must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
  }
  EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "steps: []\n");
  // HEAD stays on master although the remote's default branch is main.
  EXPECT_EQ(Git("-C " + data + " symbolic-ref HEAD"), "refs/heads/master");
  // The local branch is named master but holds the commit of the remote's main: the two are tied
  // by commit, not by name.
  EXPECT_EQ(Git("-C " + data + " rev-parse master"),
            Git("-C " + upstream_.path() + " rev-parse main"));
  EXPECT_EQ(Git("-C " + data + " config --get remote.origin.url"), upstream_.path());
  EXPECT_EQ(Git("-C " + data + " config --get-all remote.origin.fetch"),
            "+refs/heads/*:refs/remotes/origin/*");
  EXPECT_EQ(Git("-C " + data + " config --get core.bare"), "false");
  // With no match git config prints nothing and exits with a nonzero status, which "|| true" turns
  // into success. The empty output shows that the clone sets up no branch.* entries, so there is
  // no upstream tracking for master.
  EXPECT_EQ(Git("-C " + data + " config --get-regexp ^branch\\. || true"), "");
  EXPECT_EQ(Quiet(data), "");

  log_.Clear();
  ASSERT_FALSE(SyncRepository(data, upstream_.path()));
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO sync local workflows with remote data_dir=" + data +
                                            " remote=" + upstream_.path(),
                                        "INFO pull from remote url=" + upstream_.path(),
                                        "INFO already up-to-date"));

  // This commit changes one file and adds another in a new directory, which covers both kinds of
  // checkout. The returned commit id is what HEAD must name after the pull.
  const std::string second = upstream_.Commit(
      {{"workflows/lib/push/build.yaml", "steps: [2]\n"}, {"workflows/lib/tag/t.yml", "x\n"}});
  log_.Clear();
  ASSERT_FALSE(SyncRepository(data, upstream_.path()));
  EXPECT_THAT(log_.Lines(), ElementsAre("INFO sync local workflows with remote data_dir=" + data +
                                            " remote=" + upstream_.path(),
                                        "INFO pull from remote url=" + upstream_.path()));
  EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "steps: [2]\n");
  EXPECT_EQ(ReadFile(data + "/workflows/lib/tag/t.yml"), "x\n");
  EXPECT_EQ(Git("-C " + data + " rev-parse HEAD"), second);
  EXPECT_EQ(Quiet(data), "");
}

TEST_F(LocalSyncTest, DataDirectoryThatHoldsNoCloneFails) {
  upstream_.Commit({{"f", "1"}});
  const std::string file = tmp_ / "plain-file";
  WriteFile(file, "x");
  const std::string bare = tmp_ / "bare.git";
  Git("init -q --bare " + bare);
  MakeDirs(tmp_ / "empty");
  struct Case {
    std::string data_dir;
    std::vector<std::string> failure_records;
    std::string error;
  };
  // The first two paths exist, so the sync tries to open them and finds no repository. Below a
  // plain file, stat fails with "Not a directory" rather than "No such file", and that must count
  // as an error and not as a missing directory to create. The bare repository does open, and fails
  // only when its worktree is asked for.
  const std::vector<Case> cases = {
      {tmp_ / "empty", {"ERROR failed to open local repository"}, "repository does not exist"},
      {file, {"ERROR failed to open local repository"}, "repository does not exist"},
      {file + "/below",
       {"ERROR failed to check stat on file path=" + file + "/below"},
       "stat " + file + "/below: Not a directory"},
      {bare, {"ERROR failed to open worktree"}, "worktree not available in a bare repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    log_.Clear();
    Error error = SyncRepository(c.data_dir, upstream_.path());
    EXPECT_EQ(error.message(), c.error);
    // With one failure record this makes two lines. It has to be an ASSERT, since the checks below
    // index both of them.
    ASSERT_EQ(log_.Lines().size(), 1 + c.failure_records.size());
    EXPECT_EQ(log_.Lines()[0], "INFO sync local workflows with remote data_dir=" + c.data_dir +
                                   " remote=" + upstream_.path());
    EXPECT_EQ(log_.Lines()[1], c.failure_records[0]);
  }
  // Nothing was created inside the empty directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "empty"));
}

TEST_F(LocalSyncTest, EmptyRemoteFailsUntilItHasACommit) {
  // An upstream without commits has no reference to fetch. The failure comes after the creation
  // path has begun, so the sync has to remove what it made; otherwise the next run would find a
  // directory and take the opening path.
  Error error = SyncRepository(data_, upstream_.path());
  EXPECT_EQ(error.message(), "remote repository is empty");
  EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
  // The failed first clone leaves no data directory behind.
  EXPECT_FALSE(std::filesystem::exists(data_));

  upstream_.Commit({{"workflows/a/push/w.yaml", "1\n"}});
  log_.Clear();
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  // The four records are the sync, "create directory", "initialize repository" and the pull. The
  // opening path would give two, or three when nothing changed.
  EXPECT_EQ(log_.Lines().size(), 4u);  // the creation path again, changes applied
  EXPECT_EQ(ReadFile(data_ + "/workflows/a/push/w.yaml"), "1\n");
}

TEST_F(LocalSyncTest, ForcedPushFailsAsNonFastForwardEveryTime) {
  upstream_.Commit({{"f", "1"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  const std::string before = Git("-C " + data_ + " rev-parse HEAD");
  upstream_.RewriteTip();
  // The second run checks that whatever the first one fetched does not turn the failure into a
  // success or into "already up-to-date".
  for (int run = 0; run < 2; ++run) {
    log_.Clear();
    EXPECT_EQ(SyncRepository(data_, upstream_.path()).message(), "non-fast-forward update");
    EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
  }
  EXPECT_EQ(Git("-C " + data_ + " rev-parse HEAD"), before);
}

TEST_F(LocalSyncTest, LocalEditsOfTrackedFilesBlockTheUpdateUntilUndone) {
  upstream_.Commit({{"keep.yaml", "keep\n"}, {"gone.yaml", "gone\n"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  const std::string before = Git("-C " + data_ + " rev-parse HEAD");
  // The upstream moves on before the local edits, so each pull below has something to apply and
  // the edit is what stops it.
  upstream_.Commit({{"new.yaml", "new\n"}});

  struct Case {
    std::string name;
    // The edit is stored as a function and runs inside the loop, so that each one meets a restored
    // worktree rather than the leftovers of the case before.
    std::function<void()> edit;
  };
  const std::vector<Case> cases = {
      {"modified", [&] { WriteFile(data_ + "/keep.yaml", "local edit\n"); }},
      {"deleted", [&] { std::filesystem::remove(data_ + "/gone.yaml"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    log_.Clear();
    EXPECT_EQ(SyncRepository(data_, upstream_.path()).message(),
              "worktree contains unstaged changes");
    EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
    // Neither the branch nor any file moved.
    EXPECT_EQ(Git("-C " + data_ + " rev-parse HEAD"), before);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/new.yaml"));
    // Restores modified and deleted tracked files from the index, so the next case starts
    // unchanged and the sync after the loop can succeed.
    Git("-C " + data_ + " checkout -- .");
  }
  EXPECT_EQ(ReadFile(data_ + "/keep.yaml"), "keep\n");
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_EQ(ReadFile(data_ + "/new.yaml"), "new\n");
}

TEST_F(LocalSyncTest, UntrackedFilesNeitherBlockNorVanish) {
  upstream_.Commit({{"a.yaml", "a\n"}, {"b.yaml", "b\n"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  WriteFile(data_ + "/mine.txt", "untracked\n");
  // The exclude file lives inside .git, so debug.log becomes ignored without a tracked .gitignore
  // that would itself be a change. Together with mine.txt this covers both sorts of file that git
  // does not track.
  WriteFile(data_ + "/.git/info/exclude", "*.log\n");
  WriteFile(data_ + "/debug.log", "ignored\n");
  // A value of std::nullopt deletes the file in the commit. The pull must remove b.yaml from the
  // worktree while it leaves the two untracked files alone.
  upstream_.Commit({{"a.yaml", "a2\n"}, {"b.yaml", std::nullopt}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_EQ(ReadFile(data_ + "/a.yaml"), "a2\n");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/b.yaml"));
  EXPECT_EQ(ReadFile(data_ + "/mine.txt"), "untracked\n");
  EXPECT_EQ(ReadFile(data_ + "/debug.log"), "ignored\n");
}

TEST_F(LocalSyncTest, CommitOnAnotherBranchOrATagIsAppliedWithoutTouchingFiles) {
  upstream_.Commit({{"main.yaml", "main\n"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  const std::string head = Git("-C " + data_ + " rev-parse HEAD");
  // The commit goes to the branch "other" and the tag names the existing tip of main, so the pull
  // has references to store but no new commit for the checked-out branch.
  const std::string other = upstream_.Commit({{"other.yaml", "other\n"}}, "other");
  upstream_.Tag("v1", "main");

  log_.Clear();
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_THAT(log_.Lines(), Not(::testing::Contains("INFO already up-to-date")));
  // Only the sync and pull records appear. New references count as applied changes even though
  // HEAD stays where it was, so "already up-to-date" would be wrong here.
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(Git("-C " + data_ + " rev-parse HEAD"), head);
  EXPECT_EQ(Git("-C " + data_ + " rev-parse refs/remotes/origin/other"), other);
  // The suffix ^{commit} follows an annotated tag to its commit, so the comparison holds for
  // either kind of tag.
  EXPECT_EQ(Git("-C " + data_ + " rev-parse v1^{commit}"), head);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/other.yaml"));

  // A branch deleted upstream keeps its remote-tracking reference: nothing is pruned.
  Git("-C " + upstream_.path() + " branch -D other");
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_EQ(Git("-C " + data_ + " rev-parse refs/remotes/origin/other"), other);
}

TEST_F(LocalSyncTest, LaterRunsPullTheStoredUrlWhateverTheOptionSays) {
  upstream_.Commit({{"f", "1"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  // Nothing is ever created at this path, so the sync can succeed only by pulling from the URL
  // stored in the clone. The records still show the URL given as the option.
  const std::string moved = tmp_ / "elsewhere.git";
  log_.Clear();
  ASSERT_FALSE(SyncRepository(data_, moved));
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre("INFO sync local workflows with remote data_dir=" + data_ + " remote=" + moved,
                  "INFO pull from remote url=" + moved, "INFO already up-to-date"));
  EXPECT_EQ(Git("-C " + data_ + " config --get remote.origin.url"), upstream_.path());
}

TEST_F(LocalSyncTest, LocalUrlForms) {
  upstream_.Commit({{"f", "local\n"}});
  // Cuts the last four characters, so a path ending in "upstream.git" becomes one ending in
  // "upstream", where nothing exists.
  const std::string without_suffix =
      upstream_.path().substr(0, upstream_.path().size() - std::string(".git").size());
  struct Case {
    std::string url;
    std::string error;  // empty: the sync succeeds
  };
  const std::vector<Case> cases = {
      {"file://" + upstream_.path(), ""},
      {without_suffix, ""},  // the path with ".git" appended holds the repository
      {tmp_ / "missing", "repository not found"},
      {"ftp://127.0.0.1/repo.git", "transport: unsupported scheme \"ftp\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case needs a data directory of its own: in an existing clone the stored URL would be
    // pulled and c.url would go untested.
    const std::string data = tmp_ / ("data" + std::to_string(n++));
    Error error = SyncRepository(data, c.url);
    EXPECT_EQ(error.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(data + "/f"), "local\n");
    }
  }
}

TEST_F(LocalSyncTest, RemoteWithoutHeadIsReferenceNotFound) {
  upstream_.Commit({{"f", "1"}});
  // HEAD now names a branch that does not exist, although the repository has a commit. That keeps
  // this error apart from "remote repository is empty".
  Git("-C " + upstream_.path() + " symbolic-ref HEAD refs/heads/absent");
  EXPECT_EQ(SyncRepository(data_, upstream_.path()).message(), "reference not found");
}

TEST_F(LocalSyncTest, RepositoryOperationsForTheRefresh) {
  upstream_.Commit({{"f", "1"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));

  // Works on Repository directly, without SyncRepository around it. The same open object serves
  // both pulls, so it must notice a commit made upstream after it was opened.
  Result<Repository> repo = Repository::Open(data_);
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  // An Error converts to true when it holds a failure, so false means that the worktree is usable.
  EXPECT_FALSE(repo.value().CheckWorktree());
  Result<PullOutcome> outcome = repo.value().Pull(upstream_.path());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), PullOutcome::kAlreadyUpToDate);
  upstream_.Commit({{"f", "2"}});
  outcome = repo.value().Pull(upstream_.path());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), PullOutcome::kChangesApplied);
  EXPECT_EQ(ReadFile(data_ + "/f"), "2");

  // Parent directories are never searched for a repository.
  MakeDirs(data_ + "/workflows");
  // The directory lies inside a valid clone, where the git command itself would walk up and find
  // the repository.
  EXPECT_EQ(Repository::Open(data_ + "/workflows").error().message(), "repository does not exist");

  Git("-C " + data_ + " remote remove origin");
  // Opening still succeeds without a remote; it is the pull that needs origin, and the URL passed
  // to it does not stand in for the missing one.
  Result<Repository> again = Repository::Open(data_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().Pull(upstream_.path()).error().message(), "remote not found");
}

TEST_F(LocalSyncTest, StoredUrlIsRewrittenByTheLongestInsteadOfPrefix) {
  upstream_.Commit({{"f", "1"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  // origin names the upstream through an alias that only insteadOf resolves; the shorter
  // rule also matches and leads nowhere.
  Git("-C " + data_ + " config remote.origin.url alias:repos/upstream.git");
  // The prefix "alias:repos/" has 12 characters against 6 for "alias:", so it wins and the stored
  // URL becomes the temporary directory followed by "/upstream.git". The shorter rule would give
  // "/nowhere/repos/upstream.git".
  Git("-C " + data_ + " config url." + tmp_.path() + "/.insteadOf alias:repos/");
  Git("-C " + data_ + " config url./nowhere/.insteadOf alias:");
  upstream_.Commit({{"f", "2"}});

  Result<Repository> repo = Repository::Open(data_);
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  Result<PullOutcome> outcome = repo.value().Pull(upstream_.path());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), PullOutcome::kChangesApplied);
  EXPECT_EQ(ReadFile(data_ + "/f"), "2");
}

TEST_F(LocalSyncTest, OriginSettingsAreReadAsGitReadsThem) {
  upstream_.Commit({{"f", "1"}});
  upstream_.Commit({{"g", "1"}}, "other");
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  // Opens the repository anew on each call, so that the settings just written by the git command
  // are read. Failures of the opening and of the pull both come back as text, and "ok" stands for
  // either successful outcome.
  auto pull = [&]() -> std::string {
    Result<Repository> repo = Repository::Open(data_);
    if (!repo.ok()) return repo.error().message();
    Result<PullOutcome> outcome = repo.value().Pull(upstream_.path());
    return outcome.ok() ? "ok" : outcome.error().message();
  };
  const std::string config = "-C " + data_ + " config ";

  Git(config + "remote.origin.fetch +refs/heads/*:refs/remotes/origin/*:bad");
  EXPECT_EQ(pull(), "'+refs/heads/*:refs/remotes/origin/*:bad' is not a valid refspec.");

  // Several refspecs: each is fetched.
  Git(config + "--replace-all remote.origin.fetch +refs/heads/main:refs/remotes/origin/main");
  Git(config + "--add remote.origin.fetch +refs/heads/other:refs/remotes/mirror/other");
  upstream_.Commit({{"f", "2"}});
  EXPECT_EQ(pull(), "ok");
  EXPECT_EQ(ReadFile(data_ + "/f"), "2");
  EXPECT_EQ(Git("-C " + data_ + " rev-parse refs/remotes/mirror/other"),
            Git("-C " + upstream_.path() + " rev-parse other"));

  Git(config + "remote.origin.url ''");
  EXPECT_EQ(pull(), "remote not found");
}

TEST_F(LocalSyncTest, TagsThatPointIntoFetchedHistoryArrive) {
  // One tag exists before the clone and the other is made before a later pull, so both the first
  // fetch and an incremental one must bring tags. The clone's refspec covers only refs/heads, so
  // tags have to be followed separately.
  upstream_.Commit({{"f", "1"}});
  upstream_.Tag("v1");
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  upstream_.Commit({{"f", "2"}});
  upstream_.Tag("v2");
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  EXPECT_EQ(Git("-C " + data_ + " tag --list"), "v1\nv2");
  EXPECT_EQ(Git("-C " + data_ + " rev-parse v2^{commit}"), Git("-C " + data_ + " rev-parse HEAD"));
}

// A service pulls every few minutes for months: a pull must give back all it takes.
// Sanitized builds keep freed memory in quarantine; LeakSanitizer checks them instead.
#ifndef __SANITIZE_ADDRESS__
TEST_F(LocalSyncTest, RepeatedPullsKeepNoMemory) {
  upstream_.Commit({{"f", "1"}});
  ASSERT_FALSE(SyncRepository(data_, upstream_.path()));
  Result<Repository> repo = Repository::Open(data_);
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  // An ASSERT returns from the lambda alone, not from the test, and compiles here because the
  // lambda returns nothing.
  auto pull = [&] {
    Result<PullOutcome> outcome = repo.value().Pull(upstream_.path());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value(), PullOutcome::kAlreadyUpToDate);
  };
  // Warm-up pulls let allocations that happen once, such as caches, settle before the baseline is
  // taken.
  for (int i = 0; i < 3; ++i) pull();
  // uordblks is the number of heap bytes handed out by malloc and not yet freed.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 40; ++i) pull();
  const size_t after = mallinfo2().uordblks;
  // The allowance of 256 KiB is 262144 bytes over 40 pulls, about 6.5 KiB each. Small fluctuations
  // pass, while a steady loss of 7 KiB per pull would add up to 280 KiB and fail.
  EXPECT_LT(after, before + 256 * 1024) << "bytes in use grew from " << before << " to " << after;
}
#endif

}  // namespace
}  // namespace ciconfig::testing
