#include "workflows/layout.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "unreadable_files.h"

namespace ciconfig::workflows {
namespace {

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using ciconfig::testing::MakeDirs;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;

// Lists the directory at `path` as the root of a workflow tree.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  auto dir = TreeDirectory::OpenRoot(path);
  if (!dir.ok()) return dir.error();
  return dir.value().List();
}

TEST(ListDirectoryTest, SortsByBytesAndJudgesEntriesByTheirOwnType) {
  TempDir dir;
  MakeDirs(dir / "b-dir");
  MakeDirs(dir / "Z-dir");
  WriteFile(dir / "a.yaml", "x");
  WriteFile(dir / "\xc3\xa9t\xc3\xa9", "x");  // UTF-8 sorts after ASCII as bytes
  WriteFile(dir / ".hidden", "x");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir / "dangling").c_str()), 0);

  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : entries.value()) got.emplace_back(e.name, e.is_directory);
  const std::vector<std::pair<std::string, bool>> want = {
      {".hidden", false},
      {"Z-dir", true},
      {"a.yaml", false},
      {"b-dir", true},
      {"dangling", false},
      {"link-to-dir", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  EXPECT_EQ(got, want);
}

TEST(ListDirectoryTest, FailuresNameThePath) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir / "missing", "open " + dir / "missing" + ": no such file or directory"},
      {dir / "file", "open " + dir / "file" + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto entries = ListDirectory(c.path);
    ASSERT_FALSE(entries.ok()) << c.path;
    EXPECT_EQ(entries.error().message(), c.message);
  }
}

TEST(TreeDirectoryTest, ReadsFilesByteForByte) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\r\n";
  const std::vector<std::string> contents = {"", "a", std::string("nul\0inside\r\n\xff", 14), big};
  MakeDirs(dir / "workflows");
  auto root = TreeDirectory::OpenRoot(dir / "workflows");
  ASSERT_TRUE(root.ok()) << root.error().message();
  for (const auto& content : contents) {
    WriteFile(dir / "workflows/f.yaml", content);
    auto read = root.value().ReadFile("f.yaml");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value(), content);
  }
}

TEST(TreeDirectoryTest, ReadsPastAnUnreliableSize) {
  // Files under /proc report size 0 but have content.
  auto root = TreeDirectory::OpenRoot("/proc/self/fdinfo");
  ASSERT_TRUE(root.ok()) << root.error().message();
  auto read = root.value().ReadFile("0");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_NE(read.value().find("pos:"), std::string::npos);
}

// A work tree with a workflow tree, a shared file outside the workflow tree, a .git
// directory, and, beside the work tree, a file the service must never read.
class WorkTreeLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(work_ / "workflows/api/push/build.yaml", "build");
    WriteFile(work_ / "shared/common.yaml", "common");
    WriteFile(work_ / ".git/config", "[remote \"origin\"]\n");
    WriteFile(outside_ / "secret.txt", "SECRET-MARKER");
    Link("shared", work_ / "linked-shared");
    Link(outside_.path(), work_ / "escape");
    char real[PATH_MAX];
    ASSERT_NE(realpath(work_.path().c_str(), real), nullptr);
    real_work_ = real;
  }

  static void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }

  // Reads the file `name` of workflows/api/push through the tree's reader.
  Result<std::string> ReadPush(const std::string& name) {
    auto root = TreeDirectory::OpenRoot(root_);
    if (!root.ok()) return root.error();
    auto api = root.value().Subdirectory("api");
    if (!api.ok()) return api.error();
    auto push = api.value().Subdirectory("push");
    if (!push.ok()) return push.error();
    return push.value().ReadFile(name);
  }

  TempDir work_;
  TempDir outside_;
  const std::string root_ = work_ / "workflows";
  std::string real_work_;
};

TEST_F(WorkTreeLinksTest, LinksThatStayInTheWorkTreeAreReadThrough) {
  struct Case {
    std::string name;
    std::string target;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"same-dir.yaml", "build.yaml", "build"},
      {"other-action.yaml", "../tag/release.yaml", "release"},
      {"outside-workflows.yaml", "../../../shared/common.yaml", "common"},
      {"through-dir-link.yaml", "../../../linked-shared/common.yaml", "common"},
      {"chain.yaml", "same-dir.yaml", "build"},
      {"absolute-inside.yaml", real_work_ + "/shared/common.yaml", "common"},
      {"through-git-and-back.yaml", "../../../.git/../shared/common.yaml", "common"},
  };
  WriteFile(work_ / "workflows/api/tag/release.yaml", "release");
  for (const auto& c : cases) Link(c.target, root_ + "/api/push/" + c.name);
  for (const auto& c : cases) {
    auto read = ReadPush(c.name);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    EXPECT_EQ(read.value(), c.content) << c.name;
  }
}

TEST_F(WorkTreeLinksTest, LinksThatLeaveTheWorkTreeAreRefusedUnread) {
  const std::string outside = "link target lies outside the work tree";
  const std::string git = "link target lies inside the .git directory";
  struct Case {
    std::string name;
    std::string target;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"environ.yaml", "/proc/self/environ", outside},
      {"absolute.yaml", outside_ / "secret.txt", outside},
      {"climbs-out.yaml", "../../../../" + Basename(outside_.path()) + "/secret.txt", outside},
      {"climbs-out-and-back.yaml", "../../../../" + Basename(work_.path()) + "/shared/common.yaml",
       outside},
      {"git-config.yaml", "../../../.git/config", git},
      {"git-dir.yaml", "../../../.git", git},
      {"chain-out.yaml", "environ.yaml", outside},
      {"through-escaping-dir-link.yaml", "../../../escape/secret.txt", outside},
      {"dangling-outside.yaml", "/nonexistent/file.yaml", outside},
  };
  for (const auto& c : cases) Link(c.target, root_ + "/api/push/" + c.name);
  for (const auto& c : cases) {
    auto read = ReadPush(c.name);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_TRUE(read.error().IsOutsideWorkTree()) << c.name;
    EXPECT_EQ(read.error().message(), "open " + root_ + "/api/push/" + c.name + ": " + c.why);
  }
}

TEST_F(WorkTreeLinksTest, BrokenLinksInsideFailAsReadsDo) {
  struct Case {
    std::string name;
    std::string target;
    std::string error;  // after "<operation> <path>: "
  };
  const std::vector<Case> cases = {
      {"dangling.yaml", "missing.yaml", "open|no such file or directory"},
      {"to-dir.yaml", "../../../shared", "read|is a directory"},
      {"loop-a.yaml", "loop-b.yaml", "open|too many levels of symbolic links"},
      {"loop-b.yaml", "loop-a.yaml", "open|too many levels of symbolic links"},
      {"through-file.yaml", "build.yaml/x", "open|not a directory"},
  };
  for (const auto& c : cases) Link(c.target, root_ + "/api/push/" + c.name);
  for (const auto& c : cases) {
    auto read = ReadPush(c.name);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_FALSE(read.error().IsOutsideWorkTree()) << c.name;
    const size_t bar = c.error.find('|');
    EXPECT_EQ(read.error().message(), c.error.substr(0, bar) + " " + root_ + "/api/push/" + c.name +
                                          ": " + c.error.substr(bar + 1));
  }
}

// Each kind of file that cannot be read fails with its reason and the code that lets the scan
// skip it; none blocks, and nothing larger than a workflow may be is read.
TEST_F(WorkTreeLinksTest, UnreadableFilesFailWithTheirReasonWithoutBlocking) {
  const std::string push = root_ + "/api/push";
  const std::vector<ciconfig::testing::UnreadableFile> files =
      ciconfig::testing::MakeUnreadableFiles(push);
  ciconfig::testing::FifoGuard guard({push + "/fifo.yaml"});
  for (const auto& file : files) {
    auto read = ReadPush(file.name);
    ASSERT_FALSE(read.ok()) << file.name;
    EXPECT_TRUE(read.error().IsUnreadable()) << file.name;
    EXPECT_EQ(read.error().message(),
              file.operation + " " + push + "/" + file.name + ": " + file.reason);
  }
  EXPECT_FALSE(guard.released()) << "a FIFO was opened for reading and blocked";
  for (const std::string name : {"largest.yaml", "chain-40.yaml"}) {
    auto read = ReadPush(name);
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().message();
    EXPECT_EQ(read.value().size(), ciconfig::testing::kLargestWorkflow) << name;
  }
}

TEST_F(WorkTreeLinksTest, TheRootItselfMayOnlyLeadIntoTheWorkTree) {
  const std::string root = work_ / "linked-root";
  Link("workflows", root);
  auto inside = TreeDirectory::OpenRoot(root);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  auto entries = inside.value().List();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value().size(), 1u);
  EXPECT_EQ(entries.value()[0].name, "api");

  const std::string escaping = work_ / "escaping-root";
  Link(outside_.path(), escaping);
  auto outside = TreeDirectory::OpenRoot(escaping);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().IsOutsideWorkTree());

  auto missing = TreeDirectory::OpenRoot(work_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + work_ / "missing" + ": no such file or directory");
}

// A root that is the work tree itself lists everything but the clone's .git directory; a root
// inside .git is refused unread.
TEST_F(WorkTreeLinksTest, TheRootMayBeTheWorkTreeButNeverLeadsIntoGit) {
  Link(".", work_ / "whole-tree");
  auto whole = TreeDirectory::OpenRoot(work_ / "whole-tree");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  auto entries = whole.value().List();
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& entry : entries.value()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"escape", "linked-shared", "shared", "whole-tree",
                                             "workflows"}));

  for (const std::string target : {".git", ".git/refs", "shared/../.git"}) {
    MakeDirs(work_ / ".git/refs");
    const std::string root = work_ / "git-root";
    Link(target, root);
    auto refused = TreeDirectory::OpenRoot(root);
    ASSERT_FALSE(refused.ok()) << target;
    EXPECT_TRUE(refused.error().IsOutsideWorkTree()) << target;
    ASSERT_EQ(unlink(root.c_str()), 0);
  }
}

TEST(WorkflowTreeTest, RootAndWorkflowFileNames) {
  EXPECT_EQ(WorkflowRoot("/data"), "/data/workflows");
  EXPECT_EQ(WorkflowRoot("/data//x/../"), "/data/workflows");
  EXPECT_EQ(WorkflowRoot("rel/./dir"), "rel/dir/workflows");

  const std::vector<std::pair<std::string, bool>> names = {
      {"build.yaml", true}, {"build.yml", true},   {".yml", true},
      {".yaml", true},      {"build.YAML", false}, {"build.yaml.bak", false},
      {"notes.txt", false}, {"yaml", false},       {"build.Yml", false},
  };
  for (const auto& [name, qualifies] : names) {
    EXPECT_EQ(IsWorkflowFileName(name), qualifies) << name;
  }
}

}  // namespace
}  // namespace ciconfig::workflows
