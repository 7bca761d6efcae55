// `ciconfig check` run on small work trees built here, one per kind of finding: the exact lines
// on standard output and the exit status, the JSON form, and the faults of PATH itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

// A work tree: files (path -> content), symbolic links (path -> target, as written) and
// directories, all relative to the work tree.
struct Tree {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links = {};
  std::vector<std::string> dirs = {};
};

void Build(const TempDir& dir, const Tree& tree) {
  auto parent = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  for (const auto& [path, content] : tree.files) {
    MakeDirs(parent(dir / path));
    WriteFile(dir / path, content);
  }
  for (const auto& [path, target] : tree.links) {
    MakeDirs(parent(dir / path));
    ASSERT_EQ(::symlink(target.c_str(), (dir / path).c_str()), 0) << path;
  }
  for (const std::string& path : tree.dirs) MakeDirs(dir / path);
}

RunResult Check(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {BinaryPath(), "check"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {{"PLUGIN_DEBUG", "true"}}, seconds(60), cwd);
}

constexpr char kGood[] = "steps:\n  - name: build\n    image: golang\n";

struct Case {
  std::string name;
  Tree tree;
  // The finding lines, before the summary line.
  std::string findings;
  std::string summary;
  int status;
};

TEST(CheckCommand, ReportsEachFindingOnItsOwnLineWithItsStatus) {
  const std::string push = "workflows/api/push/";
  const std::vector<Case> cases = {
      {"a sound tree",
       {{{push + "build.yaml", kGood}}},
       "",
       "0 errors, 0 warnings in 1 workflow file",
       0},
      {"invalid YAML, at the parser's position",
       {{{push + "build.yaml", "steps:\n  - name: a\n   image: b\n"}}},
       push + "build.yaml:3:4: error: not valid YAML: did not find expected '-' indicator "
              "(while parsing a block collection at line 2, column 3)\n",
       "1 error, 0 warnings in 1 workflow file",
       1},
      {"a key twice in one mapping",
       {{{push + "build.yaml", "name: a\nsteps:\n  - x\nname: b\n"}}},
       push + "build.yaml:4:1: error: not valid YAML: duplicate key \"name\" (first at line 1)\n",
       "1 error, 0 warnings in 1 workflow file",
       1},
      {"a top level that is no mapping",
       {{{push + "build.yaml", "# a list\n- a\n- b\n"}}},
       push + "build.yaml:2:1: error: the top level is a sequence, not a mapping\n",
       "1 error, 0 warnings in 1 workflow file",
       1},
      {"an empty workflow",
       {{{push + "build.yml", "# nonotify\n"}}},
       push + "build.yml:1:1: error: holds no YAML document: a workflow is a mapping\n",
       "1 error, 0 warnings in 1 workflow file",
       1},
      {"layouts where the step is placed among the steps",
       {{{push + "map.yaml", "steps:\n  build:\n    image: b\nservices:\n  db:\n    image: p\n"},
         {push + "flush.yaml", "steps:\n- name: a\n  image: b\nwhen:\n  event: push\n"},
         {push + "dag.yaml", "steps:\n  - name: a\n    image: b\n    depends_on: []\n"}}},
       "",
       "0 errors, 0 warnings in 3 workflow files",
       0},
      {"workflows where the step cannot be placed",
       {{{push + "flow.yaml", "when:\n  event: push\nsteps: [{name: a, image: b}]\n"},
         {push + "none.yaml", "image: b\n"},
         {push + "alias.yaml", ".s: &s\n  - name: a\nsteps: *s\n"}}},
       push +
           "alias.yaml:3:1: error: the notification step cannot be placed among the "
           "workflow's steps: the workflow's steps are an alias of a collection elsewhere; it "
           "is appended to the end of the text (ciconfig render shows it)\n" +
           push +
           "flow.yaml:3:1: error: the notification step cannot be placed among the "
           "workflow's steps: the workflow's steps are written in flow form ([...] or "
           "{...}); it is appended to the end of the text (ciconfig render shows it)\n" +
           push +
           "none.yaml:1:1: error: the notification step cannot be placed among the "
           "workflow's steps: the workflow has no top-level steps collection; it is "
           "appended to the end of the text (ciconfig render shows it)\n",
       "3 errors, 0 warnings in 3 workflow files",
       1},
      {"a graph of steps with conditional ones needs the CI server 3.15",
       {{{push + "dag.yaml",
          "# the graph\nsteps:\n  a:\n    image: b\n    when:\n      branch: main\n  c:\n"
          "    image: d\n    depends_on: [a]\n"}}},
       push + "dag.yaml:2:1: warning: steps run as a graph (depends_on) and some have a when "
              "condition: the notification step waits for those as optional dependencies, which "
              "the CI server reads from 3.15 on; an older one refuses the workflow\n",
       "0 errors, 1 warning in 1 workflow file",
       0},
      {"two suffix directories, one ending the other, with the same workflow",
       {{{push + "build.yaml", kGood},
         {"workflows/-api/push/build.yaml", kGood},
         {"workflows/web/push/build.yaml", kGood}}},
       "workflows/-api/push/build.yaml:1:1: error: a repository named \"-api\" gets two "
       "workflows named \"build\": this file and workflows/api/push/build.yaml\n",
       "1 error, 0 warnings in 3 workflow files",
       1},
      {"two files of one directory with one workflow name",
       {{{push + "x.yml", kGood}, {push + "x.yml.yaml", kGood}}},
       push + "x.yml.yaml:1:1: error: a repository named \"api\" gets two workflows named "
              "\"x.yml\": this file and workflows/api/push/x.yml\n",
       "1 error, 0 warnings in 2 workflow files",
       1},
      {"workflow links that leave the work tree or lead into .git",
       {{{".git/config", "[core]\n"}},
        {{push + "environ.yaml", "/proc/self/environ"},
         {push + "git.yaml", "../../../.git/config"}}},
       push +
           "environ.yaml:1:1: error: symbolic link leads out of the work tree or into its .git "
           "directory: the service does not serve it\n" +
           push +
           "git.yaml:1:1: error: symbolic link leads out of the work tree or into its "
           ".git directory: the service does not serve it\n",
       "2 errors, 0 warnings in 0 workflow files",
       1},
      {"workflow names in other letter case or with backup endings",
       {{{push + "build.yaml", kGood},
         {push + "a.YAML", kGood},
         {push + "b.yaml.bak", kGood},
         {push + "c.yml~", kGood},
         {push + "d.yaml.orig", kGood},
         {push + "notes.txt", "x"}}},
       push +
           "a.YAML:1:1: warning: not served: the name ends in \".YAML\", and only names ending "
           "in \".yaml\" or \".yml\" are served\n" +
           push +
           "b.yaml.bak:1:1: warning: not served: the name ends in \".yaml.bak\", and only "
           "names ending in \".yaml\" or \".yml\" are served\n" +
           push +
           "c.yml~:1:1: warning: not served: the name ends in \".yml~\", and only names "
           "ending in \".yaml\" or \".yml\" are served\n" +
           push +
           "d.yaml.orig:1:1: warning: not served: the name ends in \".yaml.orig\", and only "
           "names ending in \".yaml\" or \".yml\" are served\n",
       "0 errors, 4 warnings in 1 workflow file",
       0},
      {"workflow files above the action directories",
       {{{push + "build.yaml", kGood},
         {"workflows/build.yaml", kGood},
         {"workflows/api/lint.yml", kGood},
         {"workflows/README.md", "x"}}},
       "workflows/api/lint.yml:1:1: warning: not served: workflow files are served only from "
       "action directories, workflows/api/ACTION/\n"
       "workflows/build.yaml:1:1: warning: not served: workflow files are served only from action "
       "directories, workflows/SUFFIX/ACTION/\n",
       "0 errors, 2 warnings in 1 workflow file",
       0},
      {"links to directories where suffix and action directories belong",
       {{{push + "build.yaml", kGood}},
        {{"workflows/my-api", "api"}, {"workflows/api/tag", "push"}}},
       "workflows/api/tag:1:1: warning: not served: a symbolic link is never followed as an action "
       "directory; make it a directory\n"
       "workflows/my-api:1:1: warning: not served: a symbolic link is never followed as a suffix "
       "directory; make it a directory\n",
       "0 errors, 2 warnings in 1 workflow file",
       0},
      {"directories that serve nothing",
       {{{push + "build.yaml", kGood}, {"workflows/api/tag/README.md", "x"}},
        {},
        {"workflows/web"}},
       "workflows/api/tag:1:1: warning: action directory holds no workflow file: it serves "
       "nothing\n"
       "workflows/web:1:1: warning: suffix directory holds no action directory: it serves "
       "nothing\n",
       "0 errors, 2 warnings in 1 workflow file",
       0},
      {"action directories named like no event",
       {{{"workflows/api/Push/build.yaml", kGood},
         {"workflows/api/pull-request/build.yaml", kGood},
         {"workflows/api/nightly/build.yaml", kGood}}},
       "workflows/api/Push:1:1: warning: action directory \"Push\" is none of the CI server's "
       "events, so no pipeline selects it (did you mean \"push\"?)\n"
       "workflows/api/nightly:1:1: warning: action directory \"nightly\" is none of the CI "
       "server's events, so no pipeline selects it (push, pull_request, pull_request_closed, "
       "pull_request_metadata, tag, release, deployment, cron, manual)\n"
       "workflows/api/pull-request:1:1: warning: action directory \"pull-request\" is none of the "
       "CI server's events, so no pipeline selects it (did you mean \"pull_request\"?)\n",
       "0 errors, 3 warnings in 3 workflow files",
       0},
      {"near misses of the opt-out",
       {{{push + "a.yaml", std::string("#nonotify\n") + kGood},
         {push + "b.yaml", std::string("# NoNotify\n") + kGood},
         {push + "c.yaml", std::string("\n# nonotify\n") + kGood},
         {push + "d.yaml", std::string("\xEF\xBB\xBF# nonotify\n") + kGood},
         {push + "e.yaml", std::string("# nonotify\n") + kGood}}},
       push +
           "a.yaml:1:1: warning: not an opt-out of the notification step (it needs exactly one "
           "space after #): only a text whose first 10 bytes are \"# nonotify\" opts out\n" +
           push +
           "b.yaml:1:1: warning: not an opt-out of the notification step (its letter case "
           "differs): only a text whose first 10 bytes are \"# nonotify\" opts out\n" +
           push +
           "c.yaml:2:1: warning: not an opt-out of the notification step (a blank line "
           "comes before it): only a text whose first 10 bytes are \"# nonotify\" opts "
           "out\n" +
           push +
           "d.yaml:1:1: warning: not an opt-out of the notification step (a byte-order "
           "mark comes before it): only a text whose first 10 bytes are \"# nonotify\" "
           "opts out\n",
       "0 errors, 4 warnings in 5 workflow files",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    Build(work, c.tree);
    const RunResult r = Check({work.path()});
    EXPECT_EQ(r.out, c.findings + c.summary + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(CheckCommand, AnUnreadableWorkflowIsAnErrorAndTheCheckGoesOn) {
  TempDir work;
  Build(work,
        {{{"workflows/api/push/build.yaml", kGood}, {"workflows/web/push/bad.yaml", "a: [\n"}},
         {{"workflows/api/push/gone.yaml", "missing.yaml"}}});
  const RunResult r = Check({work.path()});
  EXPECT_EQ(
      r.out,
      "workflows/api/push/gone.yaml:1:1: error: cannot be read, so the service skips it: open " +
          work.path() +
          "/workflows/api/push/gone.yaml: no such file or directory\n"
          "workflows/web/push/bad.yaml:2:1: error: not valid YAML: did not find expected node "
          "content (while parsing a flow node at line 2, column 1)\n"
          "2 errors, 0 warnings in 2 workflow files\n");
  EXPECT_EQ(r.status, 1);
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A FIFO where a workflow file belongs, and 400 KB workflows built to cost a YAML parser more
// than their size: `check` and `render` finish promptly (a hang or a stall runs into the time
// limit and fails), `check` with one error for each.
TEST(CheckCommand, AFifoAndCostlyYamlNeitherHangNorStallCheckOrRender) {
  const size_t size = 400 * 1024;
  std::string tags;
  for (size_t i = 0; tags.size() < size; ++i) {
    tags += "%TAG !t" + std::to_string(i) + "! tag:example.com,2024:\n";
  }
  std::string aliases = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string previous = "*a" + std::to_string(i - 1);
    aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
               Repeat(previous + ", ", 9) + previous + "]\n";
  }
  for (size_t i = 0; aliases.size() < size; ++i) aliases += "b" + std::to_string(i) + ": *a9\n";
  const std::string push = "workflows/api/push/";
  TempDir work;
  Build(work, {{{push + "build.yaml", kGood},
                {push + "aliases.yaml", aliases + "steps:\n  - name: a\n"},
                {push + "deep-flow.yaml", "a: " + std::string(size, '[') + "\n"},
                {push + "deep-block.yaml", Repeat("- ", size / 2) + "x\n"},
                {push + "tags.yaml", tags + "---\na: 1\n"}}});
  ASSERT_EQ(mkfifo((work / push + "fifo.yaml").c_str(), 0644), 0);

  const RunResult r = testing::Run({BinaryPath(), "check", work.path()}, {}, seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, push +
                       "deep-block.yaml:1:2001: error: nesting deeper than 1000 levels; the check "
                       "stops reading here\n" +
                       push +
                       "deep-flow.yaml:1:68: error: flow collections nested deeper than 64 "
                       "levels; the check stops reading here\n" +
                       push +
                       "fifo.yaml:1:1: error: cannot be read, so the service skips it: read " +
                       work.path() + "/" + push + "fifo.yaml: not a regular file\n" + push +
                       "tags.yaml:65:1: error: more than 64 %TAG directives for one document; the "
                       "check stops reading here\n"
                       "4 errors, 0 warnings in 5 workflow files\n");
  EXPECT_EQ(r.status, 1);

  const RunResult rendered = testing::Run(
      {BinaryPath(), "render", "--repo", "o/api", "--event", "push", work.path()}, {}, seconds(20));
  EXPECT_FALSE(rendered.timed_out);
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_NE(rendered.out.find("# build.yaml (workflows/api/push/build.yaml)\n"), std::string::npos);
  EXPECT_NE(rendered.out.find("# deep-flow.yaml (workflows/api/push/deep-flow.yaml)\n"),
            std::string::npos);
  EXPECT_EQ(rendered.out.find("fifo.yaml"), std::string::npos);
}

TEST(CheckCommand, StrictFailsOnWarningsAndJsonCarriesTheSameFindings) {
  TempDir work;
  Build(work, {{{"workflows/api/push/build.yaml", kGood}, {"workflows/api/push/old.yaml~", "x"}}});
  EXPECT_EQ(Check({work.path()}).status, 0);
  const RunResult strict = Check({"--strict", work.path()});
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.out.substr(strict.out.rfind('\n', strict.out.size() - 2) + 1),
            "0 errors, 1 warning in 1 workflow file\n");

  const RunResult json = Check({work.path(), "--format=json", "--strict"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out,
            "{\"findings\":[{\"path\":\"workflows/api/push/old.yaml~\",\"line\":1,\"column\":1,"
            "\"severity\":\"warning\",\"message\":\"not served: the name ends in \\\".yaml~\\\", "
            "and only names ending in \\\".yaml\\\" or \\\".yml\\\" are served\"}],\"errors\":0,"
            "\"warnings\":1,\"workflow_files\":1}\n");
  EXPECT_EQ(json.err, "");
}

TEST(CheckCommand, ChecksTheCurrentDirectoryByDefaultAndRefusesAPathWithoutWorkflows) {
  TempDir work;
  Build(work, {{{"workflows/api/push/build.yaml", kGood}}, {}, {"elsewhere"}});
  const RunResult here = Check({}, work.path());
  EXPECT_EQ(here.out, "0 errors, 0 warnings in 1 workflow file\n");
  EXPECT_EQ(here.status, 0);

  struct Refusal {
    std::string path;
    std::string err;
  };
  const Refusal refusals[] = {
      {work / "missing", "ciconfig: error: not a work tree of the workflow repository: open " +
                             work / "missing" + ": no such file or directory\n"},
      {work / "workflows/api/push/build.yaml",
       "ciconfig: error: not a work tree of the workflow repository: \"" +
           work / "workflows/api/push/build.yaml" + "\" is not a directory\n"},
      {work / "elsewhere", "ciconfig: error: no workflows directory in \"" + work / "elsewhere" +
                               "\": open " + work / "elsewhere/workflows" +
                               ": no such file or directory\n"},
  };
  for (const Refusal& refusal : refusals) {
    const RunResult r = Check({refusal.path});
    EXPECT_EQ(r.status, 80) << refusal.path;
    EXPECT_EQ(r.out, "") << refusal.path;
    EXPECT_EQ(r.err, refusal.err);
  }
}

// The example workflow repository, its own pipeline included, stays free of findings.
TEST(CheckCommand, TheExampleWorkflowRepositoryPassesStrictly) {
  const RunResult r = Check({"--strict", SourceDir() + "/examples/workflow-repo"});
  EXPECT_EQ(r.out, "0 errors, 0 warnings in 8 workflow files\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace ciconfig::testing
