// What a comparison reports, from snapshots built here: unified diffs of the texts the service
// serves (the notification step included), the repositories of a list that the selection rule
// gives each changed directory, the list's own format, and the two written forms of a report.
#include "diff/answers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "diff/report.h"
#include "service_fixture.h"
#include "workflows/snapshot.h"

namespace ciconfig::diff {
namespace {

using Lines = std::vector<std::string>;
// suffix -> action -> file -> content, built in name order.
using Tree = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

std::unique_ptr<workflows::WorkflowSnapshot> Build(const Tree& tree) {
  workflows::SnapshotBuilder builder;
  for (const auto& [suffix, actions] : tree) {
    builder.AddSuffix(suffix);
    for (const auto& [action, files] : actions) {
      builder.AddAction(action);
      for (const auto& [file, content] : files) builder.AddFile(file, content);
    }
  }
  return builder.Finish();
}

TEST(UnifiedDiffTest, ShowsHunksWithThreeLinesOfContext) {
  struct Case {
    std::string name;
    std::string old_text, new_text, old_path, new_path;
    std::string expected;
  };
  const Case cases[] = {
      {"a changed line", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n",
       "w/a.yaml", "w/a.yaml",
       "--- a/w/a.yaml\n+++ b/w/a.yaml\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"an added text", "", "a\nb\n", "", "w/new.yaml",
       "--- /dev/null\n+++ b/w/new.yaml\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a removed text", "a\n", "", "w/old.yaml", "",
       "--- a/w/old.yaml\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"},
      {"a last line without a line break", "a\nb\n", "a\nb", "w/x.yaml", "w/x.yaml",
       "--- a/w/x.yaml\n+++ b/w/x.yaml\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of "
       "file\n"},
      {"a text with a NUL byte is still shown line by line", std::string("a\n\0\n", 4),
       std::string("b\n\0\n", 4), "w/x.yaml", "w/x.yaml",
       "--- a/w/x.yaml\n+++ b/w/x.yaml\n@@ -1,2 +1,2 @@\n-a\n+b\n " + std::string(1, '\0') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnifiedDiff(c.old_text, c.new_text, c.old_path, c.new_path), c.expected);
  }
}

TEST(CompareAnswersTest, ComparesTheServedTextsDirectoryByDirectory) {
  const auto from = Build({{"-api",
                            {{"push", {{"build.yaml", "steps: [a]\n"}, {"same.yml", "x: 1\n"}}},
                             {"tag", {{"release.yaml", "steps: [r]\n"}}}}}});
  const auto to = Build({{"-api",
                          {{"push",
                            {{"build.yaml", "# nonotify\nsteps: [a]\n"},
                             {"new.yaml", "# nonotify\nsteps: [n]\n"},
                             {"same.yml", "x: 1\n"}}}}},
                         {"web", {{"Push", {{"site.yaml", "# nonotify\n"}}}}}});
  auto changes = CompareAnswers(*from, *to);
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  ASSERT_EQ(changes.value().size(), 3u);
  const DirectoryChange& push = changes.value()[0];
  EXPECT_EQ(push.path(), "workflows/-api/push");
  ASSERT_EQ(push.workflows.size(), 2u);
  EXPECT_EQ(push.workflows[0].name, "build.yaml");
  EXPECT_EQ(push.workflows[0].status, WorkflowStatus::kChanged);
  // The served texts are compared: the opt-out removes the notification step.
  const std::string step = testing::NotificationStep("build");
  std::string removed_step;
  for (size_t at = 1; at < step.size();) {
    const size_t end = step.find('\n', at);
    removed_step += "-" + step.substr(at, end + 1 - at);
    at = end + 1;
  }
  EXPECT_EQ(push.workflows[0].diff,
            "--- a/workflows/-api/push/build.yaml\n+++ b/workflows/-api/push/build.yaml\n"
            "@@ -1,17 +1,3 @@\n+# nonotify\n steps: [a]\n \n-\n" +
                removed_step);
  EXPECT_EQ(push.workflows[1].name, "new.yaml");
  EXPECT_EQ(push.workflows[1].status, WorkflowStatus::kAdded);
  EXPECT_EQ(push.workflows[1].diff,
            "--- /dev/null\n+++ b/workflows/-api/push/new.yaml\n@@ -0,0 +1,3 @@\n"
            "+# nonotify\n+steps: [n]\n+\n");
  EXPECT_EQ(changes.value()[1].path(), "workflows/-api/tag");
  ASSERT_EQ(changes.value()[1].workflows.size(), 1u);
  EXPECT_EQ(changes.value()[1].workflows[0].status, WorkflowStatus::kRemoved);
  EXPECT_EQ(changes.value()[2].path(), "workflows/web/Push");

  auto none = CompareAnswers(*from, *from);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(ChangesByRepositoryTest, ARepositoryGetsTheChangesOfEverySuffixThatEndsItsName) {
  const std::string w = "# nonotify\n";
  const auto from = Build({{"-api", {{"push", {{"a.yaml", w}}}, {"tag", {{"t.yaml", w}}}}},
                           {"api", {{"push", {{"b.yaml", w}}}}},
                           {"gone", {{"cron", {{"c.yaml", w}}}}},
                           {"web", {{"push", {{"d.yaml", w}}}}}});
  const auto to = Build({{"-api", {{"push", {{"a.yaml", w + "x\n"}}}, {"tag", {{"t.yaml", w}}}}},
                         {"api", {{"push", {{"b.yaml", w}}}, {"tag", {{"new.yaml", w}}}}},
                         {"web", {{"Push", {{"d.yaml", w}}}, {"push", {{"d.yaml", w}}}}}});
  auto changes = CompareAnswers(*from, *to);
  ASSERT_TRUE(changes.ok());
  Lines paths;
  for (const DirectoryChange& change : changes.value()) paths.push_back(change.path());
  ASSERT_EQ(paths, (Lines{"workflows/-api/push", "workflows/api/tag", "workflows/gone/cron",
                          "workflows/web/Push"}));

  const auto found = ChangesByRepository(
      {"acme/billing-api", "acme/api", "group/sub/my-api", "acme/web", "acme/gone", "x/y"}, *from,
      *to, changes.value());
  Lines lines;
  for (const RepositoryChange& repository : found) {
    for (const RepositoryChange::Event& event : repository.events) {
      std::string line = repository.repository + " " + event.event + ":";
      for (const size_t d : event.directories) line += " " + paths[d];
      lines.push_back(line);
    }
  }
  // "api" ends "acme/api" but "-api" does not; the owner never counts; a directory that only
  // the older side has still changes the answer; an action named after no event answers none.
  EXPECT_EQ(
      lines,
      (Lines{"acme/billing-api push: workflows/-api/push",
             "acme/billing-api tag: workflows/api/tag", "acme/api tag: workflows/api/tag",
             "group/sub/my-api push: workflows/-api/push",
             "group/sub/my-api tag: workflows/api/tag", "acme/gone cron: workflows/gone/cron"}));
}

TEST(RepositoryListTest, ReadsOneOwnerAndNameALine) {
  auto listed = ParseRepositoryList(
      "acme/billing-api\n# a comment\n\n  acme/web \r\ngroup/sub/project\r\nacme/web\n\t\nlast/one",
      "repos.txt");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed.value(),
            (Lines{"acme/billing-api", "acme/web", "group/sub/project", "last/one"}));

  const std::pair<std::string, std::string> faults[] = {
      {"acme/a\nbilling-api\n", "repos.txt:2: expected OWNER/NAME but got \"billing-api\""},
      {"/name\n", "repos.txt:1: expected OWNER/NAME but got \"/name\""},
      {"owner/\n", "repos.txt:1: expected OWNER/NAME but got \"owner/\""},
      {"\n\nacme/a b\n", "repos.txt:3: expected OWNER/NAME but got \"acme/a b\""},
  };
  for (const auto& [text, message] : faults) {
    SCOPED_TRACE(text);
    auto parsed = ParseRepositoryList(text, "repos.txt");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), message);
  }
}

DiffReport SmallReport() {
  DiffReport report;
  report.from = DiffSide{"main", std::string(40, 'a')};
  report.to = DiffSide{"the work tree", ""};
  report.directories = {
      DirectoryChange{"-api",
                      "push",
                      {WorkflowChange{WorkflowStatus::kChanged, "build.yaml",
                                      "workflows/-api/push/build.yaml", "--- a\n+++ b\n@@ x\n"},
                       WorkflowChange{WorkflowStatus::kAdded, "bad\xff.yaml",
                                      "workflows/-api/push/bad\xff.yaml", "--- c\n"}}},
      DirectoryChange{"web",
                      "Push",
                      {WorkflowChange{WorkflowStatus::kRemoved, "site.yaml",
                                      "workflows/web/Push/site.yaml", "--- d\n"}}},
      DirectoryChange{"old",
                      "tag",
                      {WorkflowChange{WorkflowStatus::kRemoved, "r.yaml",
                                      "workflows/old/tag/r.yaml", "--- e\n"}}}};
  report.repositories = RepositoryReport{"repos.txt", 3, {{"acme/billing-api", {{"push", {0}}}}}};
  report.new_errors = {check::Finding{"workflows/-api/push/build.yaml", 2, 3,
                                      check::Severity::kError, "not valid YAML: x"}};
  return report;
}

TEST(DiffReportTest, TextHasAHeaderPerDirectoryAndRepositoryAndASummary) {
  EXPECT_EQ(FormatText(SmallReport()),
            "from: main (" + std::string(40, 'a') +
                ")\n"
                "to: the work tree\n"
                "\n"
                "1 of 3 repositories of repos.txt gets a different answer:\n"
                "acme/billing-api\n"
                "  push: workflows/-api/push\n"
                "\n"
                "== workflows/-api/push (suffix \"-api\", event \"push\"): 1 changed, 1 added\n"
                "--- a\n+++ b\n@@ x\n--- c\n"
                "\n"
                "== workflows/web/Push (suffix \"web\", action \"Push\", which is no pipeline "
                "event: no request selects it): 1 removed\n"
                "--- d\n"
                "\n"
                "== workflows/old/tag (suffix \"old\", event \"tag\"): 1 removed; no repository "
                "of repos.txt gets it\n"
                "--- e\n"
                "\n"
                "== 1 new check error\n"
                "workflows/-api/push/build.yaml:2:3: error: not valid YAML: x\n"
                "\n"
                "4 workflows differ in 3 directories (1 changed, 1 added, 2 removed); 1 of 3 "
                "repositories affected; 1 new check error\n");
  DiffReport same;
  same.from = DiffSide{"HEAD", std::string(40, 'b')};
  same.to = DiffSide{"HEAD", std::string(40, 'b')};
  EXPECT_EQ(FormatText(same), "from: HEAD (" + std::string(40, 'b') + ")\nto: HEAD (" +
                                  std::string(40, 'b') +
                                  ")\n\nno difference: every request gets the same answer\n");
}

TEST(DiffReportTest, JsonNamesEveryChangeForPrograms) {
  const std::string json = FormatJson(SmallReport());
  ASSERT_TRUE(json.ends_with("}\n"));
  const boost::json::value document = boost::json::parse(json);
  EXPECT_EQ(document.at("from"),
            (boost::json::object{{"name", "main"}, {"revision", std::string(40, 'a')}}));
  EXPECT_EQ(document.at("to"),
            (boost::json::object{{"name", "the work tree"}, {"revision", nullptr}}));
  EXPECT_EQ(document.at("differs"), true);
  const boost::json::array& directories = document.at("directories").as_array();
  ASSERT_EQ(directories.size(), 3u);
  EXPECT_EQ(directories[0].at("path"), "workflows/-api/push");
  EXPECT_EQ(directories[0].at("suffix"), "-api");
  EXPECT_EQ(directories[0].at("event"), "push");
  EXPECT_EQ(directories[0].at("pipeline_event"), true);
  EXPECT_EQ(directories[1].at("pipeline_event"), false);
  const boost::json::array& workflows = directories[0].at("workflows").as_array();
  EXPECT_EQ(workflows[0], (boost::json::object{{"name", "build.yaml"},
                                               {"path", "workflows/-api/push/build.yaml"},
                                               {"status", "changed"},
                                               {"diff", "--- a\n+++ b\n@@ x\n"}}));
  // A byte that is not UTF-8 arrives as U+FFFD, so that the document stays valid.
  EXPECT_EQ(workflows[1].at("name"), "bad\xef\xbf\xbd.yaml");
  EXPECT_EQ(workflows[1].at("status"), "added");
  EXPECT_EQ(
      document.at("repositories"),
      (boost::json::object{
          {"file", "repos.txt"},
          {"listed", 3},
          {"changed",
           boost::json::array{boost::json::object{
               {"repository", "acme/billing-api"},
               {"events", boost::json::array{boost::json::object{
                              {"event", "push"},
                              {"directories", boost::json::array{"workflows/-api/push"}}}}}}}}}));
  EXPECT_EQ(document.at("check_errors"),
            (boost::json::array{boost::json::object{{"path", "workflows/-api/push/build.yaml"},
                                                    {"line", 2},
                                                    {"column", 3},
                                                    {"message", "not valid YAML: x"}}}));

  DiffReport same;
  same.from = same.to = DiffSide{"HEAD", std::string(40, 'b')};
  const boost::json::value empty = boost::json::parse(FormatJson(same));
  EXPECT_EQ(empty.at("differs"), false);
  EXPECT_EQ(empty.at("repositories"), nullptr);
  EXPECT_TRUE(empty.at("directories").as_array().empty());
}

}  // namespace
}  // namespace ciconfig::diff
