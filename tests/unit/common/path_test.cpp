/*
 * Compares the results of Clean and Join with expected path texts.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace ciconfig::path {
namespace {

// A ".." cancels the element before it; with none left it stays in a relative path, so a/../../x
// gives ../x, but vanishes at the root.
TEST(Path, CleanResolvesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"/data//workflows/", "/data/workflows"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"a/..", "."},
      {"./data", "data"},
      {"data/./workflows", "data/workflows"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

TEST(Path, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({"/data", "workflows"}), "/data/workflows");
  EXPECT_EQ(Join({"/data/", "workflows"}), "/data/workflows");
  EXPECT_EQ(Join({"", "workflows"}), "workflows");
  EXPECT_EQ(Join({"data/..", "workflows"}), "workflows");
  EXPECT_EQ(Join({"/d", "workflows", "-api", "push", "a.yaml"}), "/d/workflows/-api/push/a.yaml");
  // With nothing to join the result stays empty, unlike Clean, which turns an empty path into ".".
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace ciconfig::path
