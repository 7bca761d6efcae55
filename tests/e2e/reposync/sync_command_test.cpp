// `ciconfig sync` as users run it: the records on standard output and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gated_proxy.h"
#include "git_servers.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using ::testing::ElementsAre;

// The header line of each record, "LEVEL message", without colours and times.
std::vector<std::string> Records(const std::string& out) {
  static const std::regex kAnsi("\x1b\\[[0-9;]*m");
  std::vector<std::string> records;
  std::istringstream lines(std::regex_replace(out, kAnsi, ""));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == ' ') continue;
    std::istringstream fields(line);
    std::string time, level, rest;
    fields >> time >> level;
    std::getline(fields >> std::ws, rest);
    records.push_back(level + " " + rest);
  }
  return records;
}

RunResult SyncCommand(const std::string& data_dir, const std::string& repository) {
  return Run({BinaryPath(), "sync", "-d", data_dir, "-r", repository},
             {{"PLUGIN_DEBUG", std::nullopt}});
}

TEST(SyncCommandTest, FirstRunCreatesSecondRunFindsNothingNew) {
  TempDir tmp;
  UpstreamRepo upstream(tmp.path());
  upstream.Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  const std::string data = tmp / "data";

  RunResult first = SyncCommand(data, upstream.path());
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(Records(first.out),
              ElementsAre("INFO sync local workflows with remote", "INFO create directory",
                          "INFO initialize repository", "INFO pull from remote"));
  EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "build\n");

  RunResult second = SyncCommand(data, upstream.path());
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(Records(second.out), ElementsAre("INFO sync local workflows with remote",
                                               "INFO pull from remote", "INFO already up-to-date"));
}

TEST(SyncCommandTest, FailuresEndWithStatusOne) {
  TempDir tmp;
  UpstreamRepo upstream(tmp.path());
  upstream.Commit({{"f", "1"}});
  MakeDirs(tmp / "empty");

  RunResult empty_dir = SyncCommand(tmp / "empty", upstream.path());
  EXPECT_EQ(empty_dir.status, 1);
  EXPECT_THAT(Records(empty_dir.out),
              ElementsAre("INFO sync local workflows with remote",
                          "ERROR failed to open local repository", "ERROR application failed"));
  EXPECT_THAT(empty_dir.out, ::testing::HasSubstr("repository does not exist"));

  RunResult forced = SyncCommand(tmp / "data", upstream.path());
  ASSERT_EQ(forced.status, 0) << forced.out;
  upstream.RewriteTip();
  forced = SyncCommand(tmp / "data", upstream.path());
  EXPECT_EQ(forced.status, 1);
  EXPECT_THAT(Records(forced.out),
              ElementsAre("INFO sync local workflows with remote", "INFO pull from remote",
                          "ERROR failed pull", "ERROR application failed"));
  EXPECT_THAT(forced.out, ::testing::HasSubstr("non-fast-forward update"));
}

// A relative data directory is taken from the working directory, and its staging directory
// with it: the run leaves the clone and nothing else there.
TEST(SyncCommandTest, RelativeDataDirectory) {
  TempDir tmp;
  UpstreamRepo upstream(tmp.path());
  upstream.Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  TempDir cwd;
  RunResult run = testing::Run({BinaryPath(), "sync", "-d", "rel/data", "-r", upstream.path()}, {},
                               std::chrono::seconds(60), cwd.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ReadFile(cwd / "rel/data/workflows/lib/push/build.yaml"), "build\n");
  EXPECT_EQ(Git("-C " + cwd / "rel/data" + " status --porcelain"), "");
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(cwd / "rel")) {
    entries.push_back(entry.path().filename());
  }
  EXPECT_THAT(entries, ElementsAre("data"));
}

// A parent that the user may not write: the error names the data directory, as creating it
// in place would, and nothing is left in the parent. Root may write anywhere, so as root the
// sync runs as nobody.
TEST(SyncCommandTest, ParentThatMayNotBeWritten) {
  TempDir tmp;
  UpstreamRepo upstream(tmp.path());
  upstream.Commit({{"f", "1"}});
  const std::string locked = tmp / "locked";
  MakeDirs(locked);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  std::vector<std::string> argv = {BinaryPath(),     "sync", "-d",
                                   locked + "/data", "-r",   upstream.path()};
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  RunResult refused = testing::Run(argv, {{"PLUGIN_DEBUG", std::nullopt}});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(Records(refused.out),
              ElementsAre("INFO sync local workflows with remote", "INFO create directory",
                          "ERROR failed to create directory", "ERROR application failed"));
  EXPECT_THAT(refused.out, ::testing::HasSubstr("mkdir " + locked + "/data: Permission denied"));
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// A repository owned by another user than the one running the service is refused by git's
// ownership check, whether it is the clone or the local remote. The error names the path, the
// check and the way out; with the path as safe.directory in the user's git configuration, the
// same sync succeeds. Only root can hand a repository to another user here.
TEST(SyncCommandTest, RepositoryOwnedByAnotherUserNamesTheWayOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a repository to another user";
  TempDir tmp;
  UpstreamRepo upstream(tmp.path());
  upstream.Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  const std::string home = tmp / "home";
  MakeDirs(home);
  auto sync = [&](const std::string& data, const std::string& repository) {
    return testing::Run(
        {BinaryPath(), "sync", "-d", data, "-r", repository},
        {{"PLUGIN_DEBUG", std::nullopt}, {"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}});
  };
  auto expect_refusal = [](const RunResult& run, const std::string& path) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("\"" + path + "\" is owned by another user"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("git's ownership check"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("git config --global --add safe.directory " + path));
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("repository not found")));
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("repository does not exist")));
  };
  auto trust = [&](const std::string& path) {
    Shell("git config --file " + home + "/.gitconfig --add safe.directory " + path);
  };

  // A repository of root's is refused to another user too: the service's user in a container
  // that mounts the host's repository.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  MakeDirs(tmp / "nobody");
  Shell("chown 65534:65534 " + tmp / "nobody");
  RunResult as_nobody =
      testing::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BinaryPath(),
                    "sync", "-d", tmp / "nobody/data", "-r", upstream.path()},
                   {{"PLUGIN_DEBUG", std::nullopt}, {"HOME", tmp / "nobody"}});
  expect_refusal(as_nobody, upstream.path());

  Shell("chown -R 65534:65534 " + upstream.path());
  for (const std::string& url : {upstream.path(), "file://" + upstream.path()}) {
    SCOPED_TRACE(url);
    RunResult remote = sync(tmp / "remote-refused", url);
    expect_refusal(remote, upstream.path());
    EXPECT_THAT(Records(remote.out),
                ElementsAre("INFO sync local workflows with remote", "INFO create directory",
                            "INFO initialize repository", "INFO pull from remote",
                            "ERROR failed pull", "ERROR application failed"));
  }
  trust(upstream.path());
  const std::string data = tmp / "data";
  RunResult trusted = sync(data, "file://" + upstream.path());
  ASSERT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "build\n");

  Shell("chown -R 65534:65534 " + data);
  RunResult clone = sync(data, upstream.path());
  expect_refusal(clone, data);
  EXPECT_THAT(Records(clone.out),
              ElementsAre("INFO sync local workflows with remote",
                          "ERROR failed to open local repository", "ERROR application failed"));
  trust(data);
  RunResult clone_trusted = sync(data, upstream.path());
  EXPECT_EQ(clone_trusted.status, 0) << clone_trusted.out << clone_trusted.err;
}

// Two first runs on one data directory, the first held in its pull until the second has put
// its clone in place. The second leaves the first's staging directory alone (a live process
// holds it); the first then finds the data directory made, drops its own clone and pulls
// into the one in place. Both succeed, and the clone is all that is left.
TEST(SyncCommandTest, TwoFirstRunsOnOneDataDirectory) {
  TempDir root;
  UpstreamRepo upstream(root.path());
  const std::string commit = upstream.Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  GitDaemon daemon(root.path());
  GatedProxy gate(daemon.port());
  TempDir parent;
  const std::string data = parent / "data";
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(parent.path())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  gate.Close();
  const std::string held_url = "git://127.0.0.1:" + std::to_string(gate.port()) + "/upstream.git";
  Process held({BinaryPath(), "sync", "-d", data, "-r", held_url},
               {{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(gate.WaitHeld(1, std::chrono::seconds(30))) << held.out();
  const std::vector<std::string> staging = entries();
  ASSERT_THAT(staging, ElementsAre(::testing::StartsWith(".data.ciconfig-clone.")));

  RunResult second = SyncCommand(data, daemon.Url("upstream.git"));
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(Records(second.out),
              ElementsAre("INFO sync local workflows with remote", "INFO create directory",
                          "INFO initialize repository", "INFO pull from remote"));
  EXPECT_THAT(entries(), ElementsAre(staging[0], "data"));

  gate.Open();
  ASSERT_EQ(held.Wait(std::chrono::seconds(60)), 0) << held.out();
  EXPECT_THAT(Records(held.out()),
              ElementsAre("INFO sync local workflows with remote", "INFO create directory",
                          "INFO initialize repository", "INFO pull from remote",
                          "WARN data directory appeared during the clone", "INFO pull from remote",
                          "INFO already up-to-date"));
  EXPECT_THAT(entries(), ElementsAre("data"));
  EXPECT_EQ(Git("-C " + data + " rev-parse HEAD"), commit);
  EXPECT_EQ(Git("-C " + data + " status --porcelain"), "");
}

}  // namespace
}  // namespace ciconfig::testing
