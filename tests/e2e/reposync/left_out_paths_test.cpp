// A commit with paths that the work tree cannot hold, pulled by the real binary: every other
// path is checked out and served, each left-out path is named by one WARN record with its
// reason, nothing is written outside the work tree or into .git, and the clone stays
// consistent, so that later commits that change, remove or rename the path check out cleanly.
// Trees are made with git plumbing, as a hostile or careless upstream could push them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "git_servers.h"
#include "ops_support.h"
#include "plumbing.h"
#include "service_fixture.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;
using plumbing::Dir;
using plumbing::Entries;
using plumbing::File;
using plumbing::Link;
using ::testing::HasSubstr;

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Plain(const std::string& log) {
  return std::regex_replace(log, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The WARN records "skip path of commit" of a log: "path: error" each.
std::vector<std::string> SkippedPaths(const std::string& log) {
  std::vector<std::string> skipped;
  const std::string text = Plain(log);
  const std::regex record(
      "WARN  skip path of commit\n  ├─ commit: [0-9a-f]{40}\n  ├─ path: ([^\n]*)\n  └─ error: "
      "([^\n]*)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
    skipped.push_back((*it)[1].str() + ": " + (*it)[2].str());
  }
  return skipped;
}

RunResult Sync(const std::string& data, const std::string& remote) {
  return Run({BinaryPath(), "sync", "--data-dir", data, "--repository", remote}, {},
             std::chrono::seconds(60));
}

std::string GitIn(const std::string& dir, const std::string& args) {
  return Git("-C " + dir + " " + args);
}

// Every entry below `dir`, links not followed, the git directories of the clones in it left
// aside.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), dir).string();
    if (it.depth() == 1 && it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    names.insert(relative);
  }
  return names;
}

struct Kind {
  std::string name;
  // What a commit puts beside build.yaml in workflows/app/push: `version` makes each commit's
  // content differ.
  std::function<Entries(const std::string& version)> entries;
  std::string path;    // the path left out, below workflows/app/push
  std::string reason;  // as the WARN record gives it
};

std::vector<Kind> Kinds() {
  const std::string refused = "the file system refuses the name: file name too long";
  // Twenty directories of 250 bytes: beyond PATH_MAX wherever the data directory lies.
  const std::string deep_name = Repeat("d", 250);
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += (deep.empty() ? "" : "/") + deep_name;
  return {
      {"a file named .git",
       [](auto v) {
         return Entries{{".git", File(v)}};
       },
       ".git", "reserved name \".git\""},
      {"a directory named .git with hooks and a configuration",
       [](auto v) {
         return Entries{
             {".git", Dir({{"config", File("[core]\n\thooksPath = hooks\n")},
                           {"hooks", Dir({{"post-checkout", File("#!/bin/sh\n" + v)}})}})}};
       },
       ".git", "reserved name \".git\""},
      {"a file named ..",
       [](auto v) {
         return Entries{{"..", File(v)}};
       },
       "..", "invalid name \"..\""},
      {"a name that climbs out",
       [](auto v) {
         return Entries{{"../../../../escaped", File(v)}};
       },
       "../../../../escaped", "invalid name \"../../../../escaped\""},
      {"the NTFS short name of .git",
       [](auto v) {
         return Entries{{"git~1", File(v)}};
       },
       "git~1", "reserved name \"git~1\""},
      {".git as HFS+ reads it",
       [](auto v) {
         return Entries{{".g\u200cit", File(v)}};
       },
       ".g\u200cit", "reserved name \".g\u200cit\""},
      {"a name of 300 bytes",
       [](auto v) {
         return Entries{{Repeat("n", 300), File(v)}};
       },
       Repeat("n", 300), refused},
      {"102 CJK characters in 311 bytes",
       [](auto v) {
         return Entries{{Repeat("\u6f22", 102) + ".yaml", File(v)}};
       },
       Repeat("\u6f22", 102) + ".yaml", refused},
      {"a path longer than PATH_MAX",
       [deep](auto v) {
         return plumbing::At(deep, {{"w.yaml", File(v)}});
       },
       // left out at the directory where it crosses the limit: checked below
       "", "the path in the work tree is longer than 4095 bytes"},
      {"a link named .gitmodules",
       [](auto v) {
         return Entries{{".gitmodules", Link(v)}};
       },
       ".gitmodules", "reserved name \".gitmodules\" for a link"},
      {"a link with an empty target",
       [](auto) {
         return Entries{{"nowhere", Link("")}};
       },
       "nowhere", "the link's target is empty"},
  };
}

class LeftOutPaths : public ::testing::Test {
 protected:
  TempDir dir_;
  UpstreamRepo upstream_{dir_.path()};
  plumbing::Writer writer_{upstream_.path()};
  TempDir work_;
};

// The tree of a commit: build.yaml with `build` and the kind's entries.
Entries TreeWith(const std::string& build, const Entries& extra) {
  Entries push = {{"build.yaml", File(build)}};
  push.insert(push.end(), extra.begin(), extra.end());
  return plumbing::At("workflows/app/push", push);
}

TEST_F(LeftOutPaths, EachKindIsLeftOutWithAWarningAndTheRestOfTheCommitIsCheckedOut) {
  const std::vector<Kind> kinds = Kinds();
  for (size_t k = 0; k < kinds.size(); ++k) {
    const Kind& kind = kinds[k];
    SCOPED_TRACE(kind.name);
    const std::string data = work_ / ("data-" + std::to_string(k));
    const std::string push = data + "/workflows/app/push";
    fs::remove_all(data);
    const std::string c0 = writer_.Commit(TreeWith("v0\n", {}));
    writer_.SetBranch(c0);
    ASSERT_EQ(Sync(data, upstream_.path()).status, 0);
    const std::set<std::string> outside_before = Listing(work_.path());

    // The commit arrives: the rest is checked out, the path named once.
    const std::string c1 = writer_.Commit(TreeWith("v1\n", kind.entries("one\n")), c0);
    writer_.SetBranch(c1);
    const RunResult first = Sync(data, upstream_.path());
    ASSERT_EQ(first.status, 0) << first.out;
    const std::vector<std::string> skipped = SkippedPaths(first.out);
    ASSERT_EQ(skipped.size(), 1u) << first.out;
    if (!kind.path.empty()) {
      EXPECT_EQ(skipped[0], "workflows/app/push/" + kind.path + ": " + kind.reason);
    } else {
      EXPECT_THAT(skipped[0], HasSubstr(": " + kind.reason));
      const std::string left = skipped[0].substr(0, skipped[0].find(": "));
      // Cut where the path in the work tree, with its final NUL, would pass PATH_MAX.
      EXPECT_GT(fs::absolute(data).string().size() + 1 + left.size(), 4095u);
      EXPECT_LE(fs::absolute(data).string().size() + 1 + left.size() - 251, 4095u);
    }
    EXPECT_EQ(GitIn(data, "rev-parse HEAD"), c1);
    EXPECT_EQ(ReadFile(push + "/build.yaml"), "v1\n");
    // Nothing but build.yaml in the work tree (directories come only with files), nothing new
    // beside the data directory, nothing written into .git's hooks or configuration.
    std::set<std::string> in_push;
    for (const auto& entry : fs::directory_iterator(push)) {
      in_push.insert(entry.path().filename().string());
    }
    EXPECT_EQ(in_push, std::set<std::string>{"build.yaml"});
    EXPECT_FALSE(fs::exists(data + "/.git/hooks/post-checkout"));
    EXPECT_EQ(GitIn(data, "config --get core.hooksPath || true"), "");
    std::set<std::string> outside_after = Listing(work_.path());
    for (const std::string& name : outside_before) outside_after.erase(name);
    for (const std::string& name : outside_after) {
      EXPECT_EQ(name.rfind(fs::path(data).filename().string() + "/workflows/app/push/", 0), 0u)
          << "written outside the work tree's commit paths: " << name;
    }
    // The index says what the work tree holds: no unstaged change.
    EXPECT_EQ(GitIn(data, "diff --name-only"), "");

    // Changed upstream, still unwritable: the same again.
    const std::string c2 = writer_.Commit(TreeWith("v2\n", kind.entries("two\n")), c1);
    writer_.SetBranch(c2);
    const RunResult second = Sync(data, upstream_.path());
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(SkippedPaths(second.out), skipped);
    EXPECT_EQ(ReadFile(push + "/build.yaml"), "v2\n");
    EXPECT_EQ(GitIn(data, "diff --name-only"), "");

    // A first clone of that commit leaves out the same.
    const std::string fresh = data + "-fresh";
    const RunResult cloned = Sync(fresh, upstream_.path());
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    EXPECT_EQ(SkippedPaths(cloned.out).size(), 1u) << cloned.out;
    EXPECT_EQ(ReadFile(fresh + "/workflows/app/push/build.yaml"), "v2\n");

    // Renamed upstream to a name that can be written: a clean checkout, nothing skipped.
    const std::string c3 =
        writer_.Commit(TreeWith("v3\n", {{"renamed.yaml", File("moved\n")}}), c2);
    writer_.SetBranch(c3);
    const RunResult third = Sync(data, upstream_.path());
    ASSERT_EQ(third.status, 0) << third.out;
    EXPECT_TRUE(SkippedPaths(third.out).empty()) << third.out;
    EXPECT_EQ(ReadFile(push + "/renamed.yaml"), "moved\n");
    EXPECT_EQ(ReadFile(push + "/build.yaml"), "v3\n");
    EXPECT_EQ(GitIn(data, "status --porcelain"), "") << "index and work tree are HEAD's";
  }
}

TEST_F(LeftOutPaths, LocalEditsAreStillRefusedBesideALeftOutPath) {
  const std::string data = work_ / "data";
  const std::string build = data + "/workflows/app/push/build.yaml";
  const std::string c1 = writer_.Commit(TreeWith("v1\n", {{".git", File("x\n")}}));
  writer_.SetBranch(c1);
  ASSERT_EQ(Sync(data, upstream_.path()).status, 0);
  const std::string c2 = writer_.Commit(TreeWith("v2\n", {{".git", File("y\n")}}), c1);
  writer_.SetBranch(c2);

  WriteFile(build, "local edit\n");
  RunResult refused = Sync(data, upstream_.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("worktree contains unstaged changes"));
  // Staged, it is an edit all the same.
  GitIn(data, "add workflows/app/push/build.yaml");
  refused = Sync(data, upstream_.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("worktree contains unstaged changes"));
  EXPECT_EQ(ReadFile(build), "local edit\n");

  GitIn(data, "reset -q -- workflows/app/push/build.yaml");
  WriteFile(build, "v1\n");
  const RunResult pulled = Sync(data, upstream_.path());
  EXPECT_EQ(pulled.status, 0) << pulled.out;
  EXPECT_EQ(ReadFile(build), "v2\n");
}

// The state a kill in the middle of checking out such a commit leaves, made by hand: the
// record of the commit being checked out, a file of it half written, the branch still on the
// old commit. The next run finishes that checkout, leaving the path out again.
TEST_F(LeftOutPaths, AnInterruptedCheckoutOfSuchACommitIsFinished) {
  const std::string data = work_ / "data";
  const std::string build = data + "/workflows/app/push/build.yaml";
  const std::string c1 = writer_.Commit(TreeWith("v1\n", {}));
  writer_.SetBranch(c1);
  ASSERT_EQ(Sync(data, upstream_.path()).status, 0);
  const std::string c2 =
      writer_.Commit(TreeWith("v2\n", {{"..", File("x\n")}, {"new.yaml", File("new\n")}}), c1);
  writer_.SetBranch(c2);
  GitIn(data, "fetch -q origin");
  WriteFile(data + "/.git/ciconfig-checkout", c2 + "\n");
  WriteFile(build, "v");

  const RunResult finished = Sync(data, upstream_.path());
  ASSERT_EQ(finished.status, 0) << finished.out;
  EXPECT_THAT(Plain(finished.out), HasSubstr("WARN  finish interrupted checkout"));
  EXPECT_EQ(SkippedPaths(finished.out),
            std::vector<std::string>{"workflows/app/push/..: invalid name \"..\""});
  EXPECT_EQ(GitIn(data, "rev-parse HEAD"), c2);
  EXPECT_EQ(ReadFile(build), "v2\n");
  EXPECT_EQ(ReadFile(data + "/workflows/app/push/new.yaml"), "new\n");
  EXPECT_FALSE(fs::exists(data + "/.git/ciconfig-checkout"));
  EXPECT_EQ(GitIn(data, "diff --name-only"), "");
}

// The refresh of a running service meets such a commit: it keeps running and serves the
// rest of it, where it used to end with status 2 and fail every restart.
TEST_F(LeftOutPaths, TheServiceKeepsServingPastSuchACommit) {
  const std::string data = work_ / "data";
  const std::string site = "workflows/web/push";
  const std::string c1 = writer_.Commit(plumbing::At(site, {{"site.yaml", File("steps: [v1]\n")}}));
  writer_.SetBranch(c1);
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data, upstream_.path(), key.url());
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  ASSERT_TRUE(WaitUntilServed(service.port(), signer, "steps: [v1]"));

  const std::string c2 =
      writer_.Commit(plumbing::At(site, {{"site.yaml", File("steps: [v2]\n")},
                                         {Repeat("\u6f22", 102) + ".yaml", File("steps: [cjk]\n")},
                                         {".git", Dir({{"config", File("[core]\n")}})}}),
                     c1);
  writer_.SetBranch(c2);
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntilServed(service.port(), signer, "steps: [v2]")) << service.process().out();
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(SkippedPaths(service.process().out()).size(), 2u) << service.process().out();

  // A restart meets the same commit and starts.
  EXPECT_EQ(service.process().Stop(), 0);
  Service again(data, upstream_.path(), key.url());
  ASSERT_TRUE(again.WaitReady()) << again.process().out();
  EXPECT_TRUE(WaitUntilServed(again.port(), signer, "steps: [v2]"));
}

}  // namespace
}  // namespace ciconfig::testing
