/*
 * Checks directory listing, whole-file reading and the workflow path rules, mostly against a real
 * temporary tree of files, directories and symbolic links. The filesystem tests build their input,
 * call the function and compare either the exact value or the exact error message. Those messages
 * hold an operation, the path and a reason, so a path that cannot be opened is told apart from one
 * that opens but cannot be read. The last test uses strings alone and touches no disk.
 */
#include "config/workflow_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace ciconfig::config {
namespace {

using ciconfig::testing::MakeDirs;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;

TEST(ListDirectoryTest, SortsByBytesAndJudgesEntriesByTheirOwnType) {
  TempDir dir;
  MakeDirs(dir / "b-dir");
  MakeDirs(dir / "Z-dir");
  WriteFile(dir / "a.yaml", "x");
  WriteFile(dir / "\xc3\xa9t\xc3\xa9", "x");  // UTF-8 sorts after ASCII as bytes
  WriteFile(dir / ".hidden", "x");
  // Both links must be listed as non-directories: the first although its target is a directory,
  // the second without an error although its target does not exist. Following links while listing
  // would break either expectation.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir / "dangling").c_str()), 0);

  auto entries = ListDirectory(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : entries.value()) got.emplace_back(e.name, e.is_directory);
  // Byte order puts '.' (0x2E) before 'Z' (0x5A), then 'a' (0x61), then 0xC3. An order that
  // ignores case would place "Z-dir" after "dangling" instead.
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
  // The / operator binds tighter than +, so each path is joined first and then placed inside the
  // message.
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

TEST(ReadWholeFileTest, ReturnsTheBytesUnchanged) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\r\n";
  // The explicit length keeps the embedded NUL, where a plain C string would end. It counts 13
  // written bytes plus the literal's own terminator, so this content also ends in a NUL.
  const std::vector<std::string> contents = {"", "a", std::string("nul\0inside\r\n\xff", 14), big};
  for (const auto& content : contents) {
    WriteFile(dir / "f.yaml", content);
    auto read = ReadWholeFile(dir / "f.yaml");
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value(), content);
  }
}

TEST(ReadWholeFileTest, ReadsPastAnUnreliableSize) {
  // Files under /proc report size 0 but have content.
  auto read = ReadWholeFile("/proc/self/status");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_NE(read.value().find("Pid:"), std::string::npos);
}

TEST(ReadWholeFileTest, FollowsLinksAndNamesThePathOnFailure) {
  TempDir dir;
  WriteFile(dir / "target", "through the link");
  MakeDirs(dir / "sub");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "good.yaml").c_str()), 0);
  // A directory can be opened for reading on Linux and fails only at the first read, hence "read"
  // rather than "open" in the message expected below.
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "dir.yaml").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling.yaml").c_str()), 0);

  auto good = ReadWholeFile(dir / "good.yaml");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good.value(), "through the link");

  auto to_dir = ReadWholeFile(dir / "dir.yaml");
  ASSERT_FALSE(to_dir.ok());
  EXPECT_EQ(to_dir.error().message(), "read " + dir / "dir.yaml" + ": is a directory");

  auto dangling = ReadWholeFile(dir / "dangling.yaml");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message(),
            "open " + dir / "dangling.yaml" + ": no such file or directory");
}

TEST(WorkflowTreeTest, RootAndWorkflowFileNames) {
  EXPECT_EQ(WorkflowRoot("/data"), "/data/workflows");
  EXPECT_EQ(WorkflowRoot("/data//x/../"), "/data/workflows");
  EXPECT_EQ(WorkflowRoot("rel/./dir"), "rel/dir/workflows");

  // The match is on the ending alone and is case-sensitive: ".yml" qualifies with nothing before
  // the dot, while "yaml" lacks the dot.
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
}  // namespace ciconfig::config
