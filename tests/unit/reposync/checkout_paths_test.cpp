// Which paths of a commit a checkout leaves out of the work tree, and why: the names git
// reserves (in every spelling its checkout refuses), the names the file system refuses, paths
// beyond PATH_MAX and links no link can hold. Trees are written with git plumbing, since git's
// porcelain would never make most of them.
#include "reposync/checkout_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plumbing.h"
#include "reposync/git_support.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using plumbing::Dir;
using plumbing::Entries;
using plumbing::File;
using plumbing::Link;
using reposync::CheckoutPaths;
using reposync::LeftOutPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CheckoutPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reposync::EnsureGitStarted();
    ASSERT_EQ(testing::Run({"git", "init", "-q", work_}).status, 0);
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, work_.c_str()), 0);
    repo_.reset(raw);
  }

  // The sorted paths of a tree of `entries`.
  CheckoutPaths Sort(const Entries& entries) {
    const std::string id = writer_.Tree(entries);
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
    git_tree* raw = nullptr;
    EXPECT_EQ(git_tree_lookup(&raw, repo_.get(), &oid), 0) << id;
    reposync::GitTreePtr tree(raw);
    Result<CheckoutPaths> sorted = reposync::SortCheckoutPaths(repo_.get(), tree.get());
    EXPECT_TRUE(sorted.ok()) << sorted.error().message();
    return sorted.ok() ? sorted.value() : CheckoutPaths{};
  }

  TempDir dir_;
  std::string work_ = dir_ / "work";
  plumbing::Writer writer_{work_ + "/.git"};
  reposync::GitRepositoryPtr repo_;
};

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct NameCase {
  std::string name;
  std::string reason;  // empty: written
};

TEST_F(CheckoutPathsTest, NamesOfFilesAreLeftOutWithTheirReasonOrWritten) {
  const std::string refused = "the file system refuses the name: file name too long";
  const NameCase cases[] = {
      // git's own directory, in every spelling some file system takes for it
      {".git", "reserved name \".git\""},
      {".GIT", "reserved name \".GIT\""},
      {".Git.", "reserved name \".Git.\""},
      {".git ", "reserved name \".git \""},
      {".git. . ", "reserved name \".git. . \""},
      {".git:stream", "reserved name \".git:stream\""},
      {"git~1", "reserved name \"git~1\""},
      {"GIT~1", "reserved name \"GIT~1\""},
      {".g\u200cit", "reserved name \".g\u200cit\""},
      {"\ufeff.GIT", "reserved name \"\ufeff.GIT\""},
      {".", "invalid name \".\""},
      {"..", "invalid name \"..\""},
      {"a/b", "invalid name \"a/b\""},
      {"../../../../tmp/x", "invalid name \"../../../../tmp/x\""},
      // longer than the file system's 255 bytes, counted in bytes, not characters
      {Repeat("x", 300), refused},
      {Repeat("\u6f22", 102) + ".yaml", refused},
      // names that only look odd
      {Repeat("x", 255), ""},
      {Repeat("\u6f22", 85), ""},
      {".github", ""},
      {".gitignore", ""},
      {".gitmodules", ""},
      {"git~2", ""},
      {"a.git", ""},
      {".gi", ""},
      {"con.yaml", ""},
      {"LPT1", ""},
      {"with space.yaml", ""},
      {"trailing.", ""},
      {"not utf-8 \xff\xfe", ""},
      {"tab\there", ""},
  };
  Entries entries = {{"ok.yaml", File("ok\n")}};
  for (const NameCase& c : cases) entries.push_back({c.name, File("x\n")});
  const CheckoutPaths paths = Sort(plumbing::At("workflows/app/push", entries));

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "workflows/app/push/" + c.name;
    const auto left = std::find_if(paths.left_out.begin(), paths.left_out.end(),
                                   [&](const LeftOutPath& p) { return p.path == path; });
    const bool written = std::count(paths.writable.begin(), paths.writable.end(), path) == 1;
    if (c.reason.empty()) {
      EXPECT_TRUE(written);
      EXPECT_EQ(left, paths.left_out.end()) << left->reason;
    } else {
      EXPECT_FALSE(written);
      ASSERT_NE(left, paths.left_out.end());
      EXPECT_EQ(left->reason, c.reason);
    }
  }
  EXPECT_EQ(std::count(paths.writable.begin(), paths.writable.end(), "workflows/app/push/ok.yaml"),
            1);
  // Names were tried in a scratch directory that is gone again.
  EXPECT_FALSE(std::filesystem::exists(work_ + "/.git/ciconfig-names"));
  EXPECT_THAT(testing::Run({"git", "-C", work_, "status", "--porcelain", "--ignored"}).out,
              IsEmpty());
}

TEST_F(CheckoutPathsTest, ADirectoryLeftOutTakesEverythingInItAlong) {
  const CheckoutPaths paths = Sort({
      {"workflows", Dir({{".git", Dir({{"config", File("[core]\n")},
                                       {"hooks", Dir({{"post-checkout", File("#!/bin/sh\n")}})}})},
                         {"app", Dir({{"push", Dir({{"build.yaml", File("a\n")}})}})}})},
  });
  ASSERT_EQ(paths.left_out.size(), 1u);
  EXPECT_EQ(paths.left_out[0].path, "workflows/.git");
  EXPECT_THAT(paths.writable, ElementsAre("workflows/app/push/build.yaml"));
  const reposync::LeftOutSet left(paths.left_out);
  EXPECT_TRUE(left.Holds("workflows/.git"));
  EXPECT_TRUE(left.Holds("workflows/.git/hooks/post-checkout"));
  EXPECT_FALSE(left.Holds("workflows/.gitx"));
  EXPECT_FALSE(left.Holds("workflows"));
}

TEST_F(CheckoutPathsTest, PathsBeyondTheSystemLimitAreLeftOutWhereTheyCrossIt) {
  // Twenty directories of 250 bytes each: the path crosses PATH_MAX (4096 with its NUL, and
  // with the work tree before it) at the 16th or 17th.
  const std::string name = Repeat("d", 250);
  Entries deepest = {{"w.yaml", File("deep\n")}};
  std::string path;
  for (int i = 0; i < 20; ++i) path += (path.empty() ? "" : "/") + name;
  const CheckoutPaths paths =
      Sort({{"shallow.yaml", File("s\n")}, {name, Dir(plumbing::At(path.substr(251), deepest))}});
  ASSERT_EQ(paths.left_out.size(), 1u);
  const LeftOutPath& left = paths.left_out[0];
  EXPECT_EQ(left.reason, "the path in the work tree is longer than 4095 bytes");
  const size_t workdir = work_.size() + 1;
  EXPECT_GT(workdir + left.path.size(), 4095u);
  EXPECT_LE(workdir + left.path.size() - 251, 4095u) << "left out below where it crossed";
  EXPECT_THAT(paths.writable, ElementsAre("shallow.yaml"));
}

TEST_F(CheckoutPathsTest, LinksThatNoLinkCanHoldOrThatGitReservesAreLeftOut) {
  const CheckoutPaths paths = Sort({
      {".gitmodules", Link("elsewhere")},
      {".GitModules", Link("elsewhere")},
      {"gitmod~1", Link("elsewhere")},
      {".gitm", Link("elsewhere")},
      {"sub", Dir({{".gitmodules", Dir({{"inner", Link("x")}, {"file", File("f\n")}})}})},
      {"empty", Link("")},
      {"huge", Link(Repeat("t", 4096))},
      {"largest", Link(Repeat("t", 4095))},
      {"outside", Link("/etc/passwd")},
      {".gitmodulesx", Link("fine")},
  });
  std::vector<std::pair<std::string, std::string>> left;
  for (const LeftOutPath& p : paths.left_out) left.emplace_back(p.path, p.reason);
  EXPECT_THAT(
      left,
      ElementsAre(
          std::pair<std::string, std::string>{".GitModules",
                                              "reserved name \".GitModules\" for a link"},
          std::pair<std::string, std::string>{".gitm", "reserved name \".gitm\" for a link"},
          std::pair<std::string, std::string>{".gitmodules",
                                              "reserved name \".gitmodules\" for a link"},
          std::pair<std::string, std::string>{"empty", "the link's target is empty"},
          std::pair<std::string, std::string>{"gitmod~1", "reserved name \"gitmod~1\" for a link"},
          std::pair<std::string, std::string>{"huge",
                                              "the link's target is longer than 4095 bytes"},
          std::pair<std::string, std::string>{"sub/.gitmodules/inner",
                                              "reserved name \".gitmodules\" above a link"}));
  EXPECT_THAT(paths.writable,
              ElementsAre(".gitmodulesx", "largest", "outside", "sub/.gitmodules/file"));
}

}  // namespace
}  // namespace ciconfig::testing
