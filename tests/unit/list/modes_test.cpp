#include "list/modes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "unreadable_files.h"
#include "workflows/notification.h"

namespace ciconfig::list {
namespace {

using ciconfig::testing::LogCapture;
using ciconfig::testing::MakeDirs;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;

std::string Step(const std::string& name) {
  auto step = workflows::GenerateNotification(name);
  EXPECT_TRUE(step.ok());
  return step.value();
}

class ListModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ + "/README.md", "not a suffix");
    WriteFile(root_ + "/api/push/build.yaml", "steps:\n  - name: build\n");
    WriteFile(root_ + "/api/push/deploy.yml", "steps: []");
    WriteFile(root_ + "/api/push/quiet.yaml", "# nonotify\nsteps: []\n");
    WriteFile(root_ + "/api/push/notes.txt", "notes");
    MakeDirs(root_ + "/api/push/sub.yaml");
    Symlink(root_ + "/api/push", root_ + "/api/push/link-to-dir");
    Symlink(root_ + "/nowhere", root_ + "/api/push/dangling.yaml");
    MakeDirs(root_ + "/api/tag");
    Symlink(root_ + "/api/tag", root_ + "/api/link-action");
    MakeDirs(root_ + "/-web");
    Symlink(root_ + "/api", root_ + "/link-suffix");
  }

  static void Symlink(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }

  // Runs the mode the options choose; the printed text, and the error's text or "".
  std::pair<std::string, std::string> Run(const ListOptions& options) {
    std::string out;
    const Error err = Dispatch(root_, options, *workflows::NotificationStep::BuiltIn(),
                               [&out](std::string_view line) { out += line; });
    return {out, err.message()};
  }

  TempDir dir_;
  const std::string root_ = dir_ / "workflows";
};

TEST_F(ListModesTest, OptionsChooseTheModeAndEachPrintsItsEntriesInByteOrder) {
  struct Case {
    ListOptions options;
    std::string out;
  };
  const std::string suffixes = "-web\napi\n";
  const std::string actions = "push\ntag\n";
  const std::vector<Case> cases = {
      {{"", "", ""}, suffixes},
      {{"", "push", ""}, suffixes},
      {{"", "push", "build.yaml"}, suffixes},
      {{"api", "", ""}, actions},
      {{"api", "", "build.yaml"}, actions},
      {{"-web", "", ""}, ""},
      // Everything that is not a directory of its own type, whatever its name.
      {{"api", "push", ""},
       "build.yaml\ndangling.yaml\ndeploy.yml\nlink-to-dir\nnotes.txt\n"
       "quiet.yaml\n"},
      {{"api", "tag", ""}, ""},
      {{"api", "push", "deploy.yml"},
       "# Content of deploy.yml\nsteps: []\n# Generated notification workflow\n" +
           Step("deploy.yml") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.Suffix + "|" + c.options.Action + "|" + c.options.Workflow);
    const auto [out, err] = Run(c.options);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ListModesTest, DisplayShowsContentThenTheStepUnlessTheWorkflowOptsOut) {
  const auto [out, err] = Run({"api", "push", "build.yaml"});
  EXPECT_EQ(err, "");
  // A content ending in a line break is followed by an empty line; so is the step.
  EXPECT_EQ(out,
            "# Content of build.yaml\n"
            "steps:\n  - name: build\n\n"
            "# Generated notification workflow\n" +
                Step("build") + "\n");
  EXPECT_NE(out.find("\n\n  - name: Send notification\n"), std::string::npos);
  EXPECT_NE(out.find("message: \"Workflow 'build' is failed!\""), std::string::npos);
  EXPECT_TRUE(out.ends_with("from_secret: ntfy-topic-name\n\n"));

  const auto [quiet, quiet_err] = Run({"api", "push", "quiet.yaml"});
  EXPECT_EQ(quiet_err, "");
  EXPECT_EQ(quiet, "# Content of quiet.yaml\n# nonotify\nsteps: []\n\n");
}

// Where the service places the step in the workflow, the display shows the text it places:
// for a mapping, an entry keyed by the step's name; for a graph of steps, with its depends_on.
TEST_F(ListModesTest, DisplayShowsTheStepAsTheServicePlacesIt) {
  WriteFile(root_ + "/api/push/map.yaml",
            "steps:\n  build:\n    image: x\n    depends_on: []\nservices: {}\n");
  const auto [out, err] = Run({"api", "push", "map.yaml"});
  EXPECT_EQ(err, "");
  const std::string content = "steps:\n  build:\n    image: x\n    depends_on: []\nservices: {}\n";
  const std::string heading =
      "# Content of map.yaml\n" + content + "\n# Generated notification workflow\n";
  ASSERT_TRUE(out.starts_with(heading)) << out;
  const std::string step = out.substr(heading.size());
  EXPECT_TRUE(step.starts_with("  Send notification:\n    image: " TEST_NOTIFY_IMAGE "\n")) << step;
  EXPECT_TRUE(step.ends_with("\n    depends_on: [build]\n\n")) << step;
  EXPECT_EQ(step.find("    name:"), std::string::npos) << step;
}

TEST_F(ListModesTest, FailuresNameThePathAndPrintNothing) {
  struct Case {
    ListOptions options;
    std::string error;
  };
  const std::string enoent = ": no such file or directory";
  const std::vector<Case> cases = {
      {{"nope", "", ""}, "open " + root_ + "/nope" + enoent},
      {{"api", "nope", ""}, "open " + root_ + "/api/nope" + enoent},
      {{"api", "push", "build"}, "open " + root_ + "/api/push/build" + enoent},
      {{"api", "push", "dangling.yaml"}, "open " + root_ + "/api/push/dangling.yaml" + enoent},
      {{"api", "push", "sub.yaml"}, "read " + root_ + "/api/push/sub.yaml: is a directory"},
      {{"README.md", "", ""}, "open " + root_ + "/README.md: not a directory"},
  };
  for (const auto& c : cases) {
    const auto [out, err] = Run(c.options);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(out, "");
  }
  std::string out;
  const Error err = ListSuffix(dir_ / "missing", [&out](std::string_view line) { out += line; });
  EXPECT_EQ(err.message(), "open " + dir_ / "missing" + enoent);
}

// Showing a workflow that the service would skip fails with the reason, without blocking on a
// FIFO and without reading a file larger than a workflow may be.
TEST_F(ListModesTest, DisplayOfAnUnreadableWorkflowFailsWithItsReason) {
  const std::string push = root_ + "/web/push";
  const std::vector<ciconfig::testing::UnreadableFile> files =
      ciconfig::testing::MakeUnreadableFiles(push);
  ciconfig::testing::FifoGuard guard({push + "/fifo.yaml"});
  for (const auto& file : files) {
    const auto [out, err] = Run({"web", "push", file.name});
    EXPECT_EQ(err, file.operation + " " + push + "/" + file.name + ": " + file.reason);
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(guard.released()) << "display blocked opening a FIFO";
  const auto [out, err] = Run({"web", "push", "largest.yaml"});
  EXPECT_EQ(err, "");
  EXPECT_TRUE(out.starts_with("# Content of largest.yaml\nsteps:\n")) << out.substr(0, 100);
}

// A root that is a link to the work tree itself never shows the clone's .git directory as a
// suffix, nor lists it; a root that leads out of the work tree is refused.
TEST(ListModesRootTest, TheRootIsEnteredOnlyInsideTheWorkTreeAndNeverShowsGit) {
  TempDir work;
  TempDir outside;
  WriteFile(work / ".git/refs/heads/main", "0000");
  WriteFile(work / "api/push/build.yaml", "steps: []\n");
  MakeDirs(outside / "suffix/push");
  ASSERT_EQ(symlink(".", (work / "workflows").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (work / "escape").c_str()), 0);
  struct Case {
    std::string root;
    ListOptions options;
    std::string out;
    std::string error;
  };
  const std::string root = work / "workflows";
  const std::vector<Case> cases = {
      {root, {"", "", ""}, "api\n", ""},
      {root, {"api", "", ""}, "push\n", ""},
      {root,
       {".git", "", ""},
       "",
       "open " + root + "/.git: link target lies inside the .git directory"},
      {root,
       {".git", "refs", ""},
       "",
       "open " + root + "/.git/refs: link target lies inside the .git directory"},
      {work / "escape",
       {"", "", ""},
       "",
       "open " + work / "escape" + ": link target lies outside the work tree"},
      {work / "escape",
       {"suffix", "", ""},
       "",
       "open " + work / "escape/suffix" + ": link target lies outside the work tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.options.Suffix + "|" + c.options.Action);
    std::string out;
    const Error err = Dispatch(c.root, c.options, *workflows::NotificationStep::BuiltIn(),
                               [&out](std::string_view line) { out += line; });
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST_F(ListModesTest, LogsTheDirectoryOrFileAtDebug) {
  struct Case {
    ListOptions options;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"", "", ""}, "DEBUG list directories in root root=" + root_},
      {{"api", "", ""}, "DEBUG list directories in root root=" + root_ + "/api"},
      {{"api", "push", ""}, "DEBUG list directories in root root=" + root_ + "/api/push"},
      {{"api", "push", "x.yaml"}, "DEBUG display file file_path=" + root_ + "/api/push/x.yaml"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Run(c.options);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace ciconfig::list
