// CheckTree on trees built here: which pairs of workflows one reply holds under one name, and a
// report that does not depend on how many threads parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "check/check.h"
#include "support.h"
#include "unreadable_files.h"

namespace ciconfig::check {
namespace {

using testing::TempDir;

// A workflow that adds no finding by itself, so a finding in a tree made only of these files comes
// from how the files stand to one another.
constexpr char kGood[] = "steps:\n  - name: a\n";

// Builds a throwaway work tree from a map of relative path to content and returns its report. Each
// path needs a slash, since the part before the last one is created as the file's directory. The
// tree is gone once this returns, so callers compare only the report.
Report CheckFiles(const std::map<std::string, std::string>& files, unsigned threads = 2) {
  TempDir work;
  testing::MakeDirs(work / "workflows");
  for (const auto& [path, content] : files) {
    testing::MakeDirs(work / path.substr(0, path.rfind('/')));
    testing::WriteFile(work / path, content);
  }
  auto root = OpenWorkTree(work.path());
  EXPECT_TRUE(root.ok()) << root.error().message();
  Result<Report> report = CheckTree(root.value(), threads);
  EXPECT_TRUE(report.ok()) << report.error().message();
  // A failed check has already been recorded above; the empty report lets the caller's comparison
  // go on.
  return report.ok() ? report.value() : Report{};
}

// Flattens findings to "path message" in report order, so comparing two results also compares the
// order. Severity is left out.
std::vector<std::string> Lines(const Report& report) {
  std::vector<std::string> lines;
  for (const Finding& f : report.findings) lines.push_back(f.path + " " + f.message);
  return lines;
}

// Two files clash when one suffix ends the other and both the action and the workflow name are
// equal: "pi" ends "api", so a repository named "api" would get both builds. "api" only begins
// "apix", so those two do not clash. The longer suffix is the repository name reported, and its
// file carries the finding.
TEST(CheckTreeTest, NameClashesNeedSuffixesThatEndOneAnotherTheSameActionAndName) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> clashes;
  };
  const std::string clash = " gets two workflows named ";
  const Case cases[] = {
      {"suffixes that end no other",
       {{"workflows/api/push/build.yaml", kGood},
        {"workflows/apix/push/build.yaml", kGood},
        {"workflows/web/push/build.yaml", kGood}},
       {}},
      {"other actions",
       {{"workflows/api/push/build.yaml", kGood}, {"workflows/-api/tag/build.yaml", kGood}},
       {}},
      // The notification names build.yml "build.yml", build.yaml "build".
      {"other workflow names",
       {{"workflows/api/push/build.yaml", kGood}, {"workflows/-api/push/build.yml", kGood}},
       {}},
      {"every pair of a chain of suffixes",
       {{"workflows/i/push/build.yaml", kGood},
        {"workflows/pi/push/build.yaml", kGood},
        {"workflows/api/push/build.yaml", kGood}},
       {"workflows/api/push/build.yaml a repository named \"api\"" + clash +
            "\"build\": this file and workflows/i/push/build.yaml",
        "workflows/api/push/build.yaml a repository named \"api\"" + clash +
            "\"build\": this file and workflows/pi/push/build.yaml",
        "workflows/pi/push/build.yaml a repository named \"pi\"" + clash +
            "\"build\": this file and workflows/i/push/build.yaml"}},
  };
  for (const Case& c : cases) {
    // Also names the case when an expectation inside CheckFiles fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(CheckFiles(c.files)), c.clashes);
  }
}

TEST(CheckTreeTest, TheReportIsTheSameWhateverTheNumberOfThreads) {
  std::map<std::string, std::string> files;
  for (int s = 0; s < 20; ++s) {
    for (int f = 0; f < 20; ++f) {
      const std::string dir = "workflows/s" + std::to_string(s) + "/push/";
      // For f from 0 to 19 this gives 7 unclosed files, 7 sequences under a #NONOTIFY line and 6
      // good ones in each suffix.
      files[dir + "w" + std::to_string(f) + ".yaml"] =
          f % 3 == 0 ? "steps: [unclosed\n" : (f % 3 == 1 ? "#NONOTIFY\n- a\n" : kGood);
    }
  }
  const std::vector<std::string> one = Lines(CheckFiles(files, 1));
  // Each suffix yields 7 + 14 = 21 findings, 420 in all, and the good files add none. Without this
  // count, the comparisons below would also pass on empty reports.
  EXPECT_EQ(one.size(), 20u * (7 + 2 * 7));
  EXPECT_EQ(Lines(CheckFiles(files, 3)), one);
  EXPECT_EQ(Lines(CheckFiles(files, 16)), one);
}

// Every workflow file that the service would skip is an error naming it and the reason, without
// blocking on a FIFO; the files beside them are checked as usual.
TEST(CheckTreeTest, EachUnreadableWorkflowIsAnErrorWithItsReason) {
  TempDir work;
  // Kept as an absolute path because the reasons quote it, while a finding's own path is relative
  // to the work tree.
  const std::string push = work / "workflows/api/push";
  testing::WriteFile(push + "/build.yaml", kGood);
  const std::vector<testing::UnreadableFile> files = testing::MakeUnreadableFiles(push);
  // Must stand before the check runs, so that released() can tell afterwards whether opening the
  // FIFO blocked.
  testing::FifoGuard guard({push + "/fifo.yaml"});
  auto root = OpenWorkTree(work.path());
  ASSERT_TRUE(root.ok()) << root.error().message();
  Result<Report> report = CheckTree(root.value(), 2);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_FALSE(guard.released()) << "the check blocked opening a FIFO";

  std::vector<std::string> want;
  for (const auto& file : files) {
    want.push_back("workflows/api/push/" + file.name +
                   " cannot be read, so the service skips it: " + file.operation + " " + push +
                   "/" + file.name + ": " + file.reason);
  }
  EXPECT_EQ(Lines(report.value()), want);
  // build.yaml, largest.yaml and chain-40.yaml.
  EXPECT_EQ(report.value().workflow_files, 3u);
  // Lines drops the severity, so it is checked here.
  for (const Finding& finding : report.value().findings) {
    EXPECT_EQ(finding.severity, Severity::kError) << finding.path;
  }
}

// With a root that is the work tree itself, the clone's .git directory is still no suffix.
TEST(CheckTreeTest, TheGitDirectoryIsNeverASuffix) {
  TempDir work;
  // Broken YAML, so reading this file would add a finding as well as a count.
  testing::WriteFile(work / ".git/push/config.yaml", "a: [");
  testing::WriteFile(work / "ci/push/build.yaml", kGood);
  // The link points at its own directory, which makes "workflows" the work tree itself. The scan
  // then meets .git, ci and the link again as candidate suffixes, hence the path
  // workflows/workflows below.
  ASSERT_EQ(symlink(".", (work / "workflows").c_str()), 0);
  auto root = OpenWorkTree(work.path());
  ASSERT_TRUE(root.ok()) << root.error().message();
  Result<Report> report = CheckTree(root.value(), 1);
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(Lines(report.value()),
            std::vector<std::string>{"workflows/workflows not served: a symbolic link is never "
                                     "followed as a suffix directory; make it a directory"});
  // Only ci/push/build.yaml counts; a visit to .git would make it 2.
  EXPECT_EQ(report.value().workflow_files, 1u);
}

}  // namespace
}  // namespace ciconfig::check
