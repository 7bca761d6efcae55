// `ciconfig list` run as a program against a workflow repository made with the git CLI and
// cloned by local path.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace ciconfig::testing {
namespace {

// Gives each test its own git repository to clone from and an own data directory for the clone.
// SetUp commits the files, List runs the program once per call, and Listing cuts the log records
// out of its output.
class ListCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string files = remote_ + "/workflows";
    WriteFile(remote_ + "/README.md", "workflow repository\n");
    // A plain file beside the suffix directories; the expected suffix list leaves it out.
    WriteFile(files + "/README.md", "not a suffix\n");
    WriteFile(files + "/api/push/build.yaml", "steps:\n  - name: build\n");
    WriteFile(files + "/api/push/quiet.yml", "# nonotify\nsteps: []\n");
    WriteFile(files + "/api/push/notes.txt", "notes\n");
    // One level below the workflow files. Neither this file nor its directory may appear when
    // api/push is listed.
    WriteFile(files + "/api/push/nested/inner.yaml", "too deep\n");
    WriteFile(files + "/api/tag/release.yaml", "steps: []\n");
    // Git does not track empty directories, so the suffix needs a file to survive the commit and
    // the clone. The leading dash also checks that "-web" is accepted as the value of -s.
    WriteFile(files + "/-web/.keep", "");  // a suffix without actions
    // The branch name and the committer are given on the command line, so the commit does not
    // depend on the git settings of the machine. The link target is relative and therefore still
    // resolves inside the clone.
    Shell("cd '" + remote_ + "' && ln -s build.yaml workflows/api/push/alias.yaml" +
          " && git init -q -b main && git add -A" +
          " && git -c user.name=test -c user.email=test@example.com commit -qm workflows");
  }

  // Runs `ciconfig list` with the given list options.
  RunResult List(const std::vector<std::string>& options, bool debug = false) {
    std::vector<std::string> argv = {BinaryPath(), "list", "-d", data_, "-r", remote_};
    argv.insert(argv.end(), options.begin(), options.end());
    // Removes list settings inherited from the test runner, so that the options alone choose the
    // mode.
    EnvChanges env = {{"PLUGIN_DEBUG", std::nullopt},    {"APP_LIST_SUFFIX", std::nullopt},
                      {"APP_LIST_ACTION", std::nullopt}, {"APP_LIST_WORKFLOW", std::nullopt},
                      {"APP_DATA_DIR", std::nullopt},    {"APP_REPOSITORY", std::nullopt}};
    if (debug) env["PLUGIN_DEBUG"] = "true";
    return ciconfig::testing::Run(argv, env, std::chrono::seconds(60));
  }

  // Standard output without the log records, whose lines all begin with a colour sequence.
  static std::string Listing(const std::string& out) {
    std::istringstream lines(out);
    std::string listing;
    for (std::string line; std::getline(lines, line);) {
      // A record begins with a coloured time, its fields with two spaces and then the colour. A
      // listed workflow line such as "  - name: build" has the spaces but no colour and is kept.
      if (line.starts_with("\033[90m") || line.starts_with("  \033[90m")) continue;
      // getline drops the line end, so it is put back; a last line without one gains it.
      listing += line + "\n";
    }
    return listing;
  }

  // Members are initialised in the order of declaration and both paths below are built from this
  // one, so it has to stay first.
  TempDir dir_;
  const std::string remote_ = dir_ / "remote";
  const std::string data_ = dir_ / "data";
};

TEST_F(ListCommandTest, EachModePrintsItsListing) {
  struct Case {
    std::vector<std::string> options;
    std::string listing;
  };
  // An option counts only when the ones above it are given: -a without -s still lists suffixes,
  // and -w without -a still lists actions. Names come in byte order, so "-web" precedes "api". The
  // workflow listing includes notes.txt and the link but not the nested directory.
  const std::vector<Case> cases = {
      {{}, "-web\napi\n"},
      {{"-a", "push"}, "-web\napi\n"},
      {{"-s", "api"}, "push\ntag\n"},
      {{"-s", "api", "-w", "build.yaml"}, "push\ntag\n"},
      {{"-s", "-web"}, ""},
      {{"-s", "api", "-a", "push"}, "alias.yaml\nbuild.yaml\nnotes.txt\nquiet.yml\n"},
      {{"--suffix", "api", "--action", "tag"}, "release.yaml\n"},
      {{"-s", "api", "-a", "push", "-w", "quiet.yml"},
       "# Content of quiet.yml\n# nonotify\nsteps: []\n\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& o : c.options) trace += o + " ";
    // Names the options of the failing case, as the assertions below look the same for each of
    // them.
    SCOPED_TRACE(trace);
    const RunResult result = List(c.options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(Listing(result.out), c.listing);
  }
}

TEST_F(ListCommandTest, DisplayAppendsTheNotificationStep) {
  const RunResult result = List({"-s", "api", "-a", "push", "-w", "build.yaml"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The step is indented by two spaces so that it continues the file's own `steps` list. The
  // message takes the file name without its extension, build.yaml giving 'build'. In the test
  // above, quiet.yml starts with "# nonotify" and gets no such step.
  EXPECT_EQ(Listing(result.out),
            "# Content of build.yaml\n"
            "steps:\n"
            "  - name: build\n"
            "\n"
            "# Generated notification workflow\n"
            "\n"
            "  - name: Send notification\n"
            "    image: " TEST_NOTIFY_IMAGE
            "\n"
            "    pull: true\n"
            "    when:\n"
            "      status: [\"failure\"]\n"
            "    settings:\n"
            "      debug: true\n"
            "      ntfy_hostname: " TEST_NOTIFY_URL
            "\n"
            "      ntfy_token:\n"
            "        from_secret: ntfy-token\n"
            "      message: \"Workflow 'build' is failed!\"\n"
            "      title: \"Workflow error\"\n"
            "      topic:\n"
            "        from_secret: ntfy-topic-name\n"
            "\n");
}

TEST_F(ListCommandTest, NamesThatDoNotExistFailWithThePath) {
  // The expected paths lie in the clone, not in the remote, because the program reads its own
  // copy.
  const std::string root = data_ + "/workflows";
  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  // One case for each level of the path. "Push" shows that names are matched with their case, and
  // "build" that no extension is added to a workflow name.
  const std::vector<Case> cases = {
      {{"-s", "nope"}, "open " + root + "/nope: no such file or directory"},
      {{"-s", "api", "-a", "Push"}, "open " + root + "/api/Push: no such file or directory"},
      {{"-s", "api", "-a", "push", "-w", "build"},
       "open " + root + "/api/push/build: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult result = List(c.options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Listing(result.out), "");
    EXPECT_NE(result.out.find("application failed"), std::string::npos) << result.out;
    // The colour resets on both sides fence in the error text, so words added before or after it
    // would fail the match.
    EXPECT_NE(result.out.find("error:\033[0m " + c.error + "\033[0m\n"), std::string::npos)
        << result.out;
  }
}

// A workflow link is shown only when it stays in the repository; one that leads to the
// host's files fails like an unreadable file and shows nothing of its target.
TEST_F(ListCommandTest, DisplayReadsLinksOnlyInsideTheRepository) {
  // A directory of its own, so the link to it leaves the clone as well as the remote.
  TempDir outside;
  WriteFile(outside / "secret.yaml", "FILE-SECRET-91D2\n");
  // From workflows/api/push, three steps up lead to the top of the work tree, so in the clone
  // git.yaml points at the clone's own .git/config. Git stores links as links, and the clone
  // recreates them unchanged.
  Shell("cd '" + remote_ + "' && ln -s /proc/self/environ workflows/api/push/environ.yaml" +
        " && ln -s '" + outside / "secret.yaml" + "' workflows/api/push/secret.yaml" +
        " && ln -s ../../../.git/config workflows/api/push/git.yaml && git add -A" +
        " && git -c user.name=test -c user.email=test@example.com commit -qm links");
  const std::string push = data_ + "/workflows/api/push/";
  struct Case {
    std::string workflow;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"environ.yaml", "link target lies outside the work tree"},
      {"secret.yaml", "link target lies outside the work tree"},
      {"git.yaml", "link target lies inside the .git directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workflow);
    const RunResult result = List({"-s", "api", "-a", "push", "-w", c.workflow});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(Listing(result.out), "");
    EXPECT_NE(result.out.find("error:\033[0m open " + push + c.workflow + ": " + c.why),
              std::string::npos)
        << result.out;
    // The raw output is searched, not the listing, so content that leaked into a log record would
    // be found too. "PATH=" stands for the content of /proc/self/environ.
    EXPECT_EQ(result.out.find("FILE-SECRET-91D2"), std::string::npos);
    EXPECT_EQ(result.out.find("PATH="), std::string::npos);
  }
  // The counterpart: a link to a file beside it is still followed, and the heading shows the name
  // of the link rather than build.yaml.
  const RunResult alias = List({"-s", "api", "-a", "push", "-w", "alias.yaml"});
  EXPECT_EQ(alias.status, 0) << alias.out;
  // Position 0 makes this a test for the beginning; the notification step that follows is left
  // unchecked.
  EXPECT_EQ(Listing(alias.out).find("# Content of alias.yaml\nsteps:\n  - name: build\n"), 0u);
}

// A repository whose workflows directory is a link to the repository itself: the clone's
// .git directory is neither listed as a suffix nor entered; a workflow that the service would
// skip fails with its reason.
TEST(ListCommand, AWorkflowsLinkToTheRepositoryNeverShowsGit) {
  TempDir dir;
  const std::string remote = dir / "remote";
  const std::string data = dir / "data";
  WriteFile(remote + "/api/push/build.yaml", "steps: []\n");
  // With `workflows` pointing at ".", workflows/api is the same directory as api, and
  // workflows/.git is the clone's .git. here.yaml points at the directory that holds it, so it has
  // a workflow's name but is no file.
  Shell("cd '" + remote + "' && ln -s . workflows && ln -s . api/push/here.yaml" +
        " && git init -q -b main && git add -A" +
        " && git -c user.name=test -c user.email=test@example.com commit -qm workflows");
  auto list = [&](const std::vector<std::string>& options) {
    std::vector<std::string> argv = {BinaryPath(), "list", "-d", data, "-r", remote};
    argv.insert(argv.end(), options.begin(), options.end());
    return ciconfig::testing::Run(argv, {{"PLUGIN_DEBUG", std::nullopt}}, std::chrono::seconds(60));
  };
  const RunResult suffixes = list({});
  EXPECT_EQ(suffixes.status, 0) << suffixes.out;
  // Searches the log records as well as the listing, so a mention of .git anywhere in the output
  // fails.
  EXPECT_EQ(suffixes.out.find(".git"), std::string::npos) << suffixes.out;
  // The line ends on both sides ask for a whole line, so a path that merely contains "api" is not
  // enough.
  EXPECT_NE(suffixes.out.find("\napi\n"), std::string::npos) << suffixes.out;

  struct Case {
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-s", ".git"},
       "open " + data + "/workflows/.git: link target lies inside the .git directory"},
      {{"-s", "api", "-a", "push", "-w", "here.yaml"},
       "read " + data + "/workflows/api/push/here.yaml: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RunResult result = list(c.options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("error:\033[0m " + c.error + "\033[0m\n"), std::string::npos)
        << result.out;
  }
}

TEST_F(ListCommandTest, DebugRecordsShareStandardOutputWithTheListing) {
  const RunResult result = List({"-s", "api", "-a", "push", "-w", "build.yaml"}, true);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string& out = result.out;
  const size_t called = out.find("list is called");
  const size_t display = out.find("display file");
  const size_t heading = out.find("# Content of build.yaml\n");
  // These must stop the test: npos is the largest size_t, so a missing later text would satisfy
  // the order checks below.
  ASSERT_NE(called, std::string::npos) << out;
  ASSERT_NE(display, std::string::npos) << out;
  ASSERT_NE(heading, std::string::npos) << out;
  // The records and the listing share one stream, so their order there shows that each step is
  // logged before its result is printed.
  EXPECT_LT(called, display);
  EXPECT_LT(display, heading);
  EXPECT_NE(out.find("file_path:\033[0m " + data_ + "/workflows/api/push/build.yaml"),
            std::string::npos);
  for (const std::string key :
       {"suffix:\033[0m api", "action:\033[0m push", "workflow:\033[0m build.yaml"}) {
    // The search starts at the list record, so a field of an earlier record cannot satisfy it.
    EXPECT_NE(out.find(key, called), std::string::npos) << key;
  }
  // The same kind of run without debug must not contain the record, which shows that the setting
  // is what brings it out.
  EXPECT_EQ(List({"-s", "api"}).out.find("list is called"), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
