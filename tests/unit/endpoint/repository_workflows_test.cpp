// The rules of --repository-workflows: the option's values, the workflow name by which the CI
// server tells workflows apart, and the order of a merged reply.
#include "endpoint/repository_workflows.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ciconfig::endpoint {
namespace {

// Checks three functions against literal inputs and results: ParseRepositoryWorkflows maps an
// option value to a mode or to std::nullopt, PipelineWorkflowName reduces a file path to a
// workflow name, and MergeOrder compares files by such names. MergeOrder yields items that only
// point into the two input lists, so Merged turns them back into readable strings before the
// comparison. The tests share no state and can run in any order. In the first, an empty value,
// another letter case and a trailing space are refused, as nothing is trimmed or folded.
TEST(RepositoryWorkflows, ParsesTheThreeModesExactly) {
  EXPECT_EQ(ParseRepositoryWorkflows("replace"), RepositoryWorkflows::kReplace);
  EXPECT_EQ(ParseRepositoryWorkflows("fallback"), RepositoryWorkflows::kFallback);
  EXPECT_EQ(ParseRepositoryWorkflows("merge"), RepositoryWorkflows::kMerge);
  for (const std::string_view other : {"", "Merge", "merge ", "keep"}) {
    EXPECT_EQ(ParseRepositoryWorkflows(other), std::nullopt) << other;
  }
}

TEST(PipelineWorkflowName, DropsDirectoriesAndOneFinalEnding) {
  // Directories go first, up to the last slash, then one .yaml or .yml at the end, compared with
  // case: "x.yaml.yaml" loses one ending and gives "x.yaml". A path with nothing else left, such
  // as "dir/" or ".yaml", gives an empty name, not an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"build.yaml", "build"},
      {"build.yml", "build"},
      {".woodpecker/build.yaml", "build"},
      {"a/b/c/build.yml", "build"},
      {"build", "build"},
      {"x.yaml.yaml", "x.yaml"},
      {"x.yml.yaml", "x.yml"},
      {"x.yaml.yml", "x.yaml"},
      {"build.YAML", "build.YAML"},
      {"build.yaml.bak", "build.yaml.bak"},
      {".yaml", ""},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(PipelineWorkflowName(file), name) << file;
}

// A merged reply written as names: central ones as "C:<file>", received ones as "R:<name>".
std::vector<std::string> Merged(const std::vector<std::string_view>& central,
                                const std::vector<std::string_view>& received) {
  std::vector<std::string> out;
  for (const MergedItem& item : MergeOrder(central, received)) {
    // The index counts within the list that `central` selects. at() throws on an index past that
    // list's end, so a wrong index fails the test instead of reading stray memory.
    out.push_back(item.central ? "C:" + std::string(central.at(item.index))
                               : "R:" + std::string(received.at(item.index)));
  }
  return out;
}

TEST(MergeOrder, ReceivedFirstWithCentralOnesInPlaceOfTheirNamesakes) {
  struct Case {
    const char* what;
    std::vector<std::string_view> central, received;
    std::vector<std::string> merged;
  };
  // In the last case "x/.yaml" and ".yml" both reduce to an empty name, so the central ".yml"
  // takes the fourth place, while the central "build.yaml" matches nothing and goes last.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}},
      {"central only", {"b.yaml", "a.yaml"}, {}, {"C:b.yaml", "C:a.yaml"}},
      {"received only", {}, {"x/a.yaml", "x/b.yaml"}, {"R:x/a.yaml", "R:x/b.yaml"}},
      {"no clash: received, then central",
       {"build.yaml", "scan.yml"},
       {".woodpecker/test.yaml", ".woodpecker/lint.yml"},
       {"R:.woodpecker/test.yaml", "R:.woodpecker/lint.yml", "C:build.yaml", "C:scan.yml"}},
      {"a clash is replaced in its place, across endings and directories",
       {"build.yaml", "scan.yml"},
       {"a/scan.yaml", "b/test.yml", "c/d/build.yml"},
       {"C:scan.yml", "R:b/test.yml", "C:build.yaml"}},
      {"later received namesakes are dropped",
       {"build.yaml"},
       {"build.yml", "test.yaml", "x/build.yaml", "build"},
       {"C:build.yaml", "R:test.yaml"}},
      {"central namesakes all take the first place, in their order",
       {"build.yml", "lint.yaml", "build.yaml"},
       {"test.yaml", ".woodpecker/build.yaml"},
       {"R:test.yaml", "C:build.yml", "C:build.yaml", "C:lint.yaml"}},
      {"central namesakes that nobody received stay in their order",
       {"build.yml", "lint.yaml", "build.yaml"},
       {"test.yaml"},
       {"R:test.yaml", "C:build.yml", "C:lint.yaml", "C:build.yaml"}},
      {"received duplicates without a central namesake are all kept",
       {"build.yaml"},
       {"test.yaml", "test.yaml", "other/test.yml"},
       {"R:test.yaml", "R:test.yaml", "R:other/test.yml", "C:build.yaml"}},
      {"names compare as bytes: other case, other endings and the ending alone",
       {"build.yaml", ".yml"},
       {"Build.yaml", "build.yaml.bak", "build.json", "x/.yaml"},
       {"R:Build.yaml", "R:build.yaml.bak", "R:build.json", "C:.yml", "C:build.yaml"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Merged(c.central, c.received), c.merged) << c.what;
  }
}

}  // namespace
}  // namespace ciconfig::endpoint
