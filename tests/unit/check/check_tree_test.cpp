// CheckTree on trees built here: which pairs of workflows one reply holds under one name, and a
// report that does not depend on how many threads parse.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "check/check.h"
#include "support.h"

namespace ciconfig::check {
namespace {

using testing::TempDir;

constexpr char kGood[] = "steps:\n  - name: a\n";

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
  return report.ok() ? report.value() : Report{};
}

std::vector<std::string> Lines(const Report& report) {
  std::vector<std::string> lines;
  for (const Finding& f : report.findings) lines.push_back(f.path + " " + f.message);
  return lines;
}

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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(CheckFiles(c.files)), c.clashes);
  }
}

TEST(CheckTreeTest, TheReportIsTheSameWhateverTheNumberOfThreads) {
  std::map<std::string, std::string> files;
  for (int s = 0; s < 20; ++s) {
    for (int f = 0; f < 20; ++f) {
      const std::string dir = "workflows/s" + std::to_string(s) + "/push/";
      files[dir + "w" + std::to_string(f) + ".yaml"] =
          f % 3 == 0 ? "steps: [unclosed\n" : (f % 3 == 1 ? "#NONOTIFY\n- a\n" : kGood);
    }
  }
  const std::vector<std::string> one = Lines(CheckFiles(files, 1));
  EXPECT_EQ(one.size(), 20u * (7 + 2 * 7));
  EXPECT_EQ(Lines(CheckFiles(files, 3)), one);
  EXPECT_EQ(Lines(CheckFiles(files, 16)), one);
}

}  // namespace
}  // namespace ciconfig::check
