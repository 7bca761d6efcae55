// `ciconfig render` against the real service: for the same tree and request, --format json is
// the body of the service's reply byte for byte, in every mode of --repository-workflows with
// the CI server's configuration taken from --configuration; the YAML form shows each served
// workflow after its name; what the service skips is left out; the faults of --repo, PATH and
// --configuration.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/utf8.h"
#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

RunResult Render(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath(), "render"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {{"PLUGIN_DEBUG", "true"}}, seconds(60));
}

TEST(RenderCommand, JsonIsTheServiceReplyByteForByte) {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  remote.Commit({
      // Three suffix directories end "my-api"; "web" ends none of the names asked for.
      {"workflows/api/push/build.yaml", "steps:\n  - name: a && b <c>\n    image: x\n"},
      {"workflows/api/push/lint.yml", "steps:\n  - name: lint\n"},
      {"workflows/-api/push/build.yaml", "# nonotify\nsteps: [x]\n"},
      {"workflows/my-api/push/x.yaml.yaml", "steps:\n  - name: \"\xe2\x80\xa8\"\n"},
      {"workflows/my-api/tag/release.yaml", "steps:\n  - name: release\n"},
      {"workflows/web/push/site.yaml", "steps:\n  - name: site\n"},
      {"workflows/api/push/notes.txt", "not served\n"},
  });
  // Served through a link that stays in the tree; never through one that leaves it.
  remote.CommitLinks({{"workflows/api/push/same.yaml", "lint.yml"},
                      {"workflows/api/push/environ.yaml", "/proc/self/environ"},
                      {"workflows/api/push/git.yaml", "../../../.git/config"}});

  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data / "clone", remote.path(), key.url(), {{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();

  const std::pair<std::string, std::string> requests[] = {
      {"my-api", "push"}, {"my-api", "tag"}, {"web", "push"}, {"other", "push"}, {"my-api", "Push"},
  };
  for (const auto& [name, event] : requests) {
    SCOPED_TRACE(name + " " + event);
    const auto reply = SignedPost(service.port(), signer, RequestBody(name, event));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    // The work tree that the clone was made from holds the same files.
    const RunResult rendered =
        Render({"--repo", "owner/" + name, "--event", event, "--format", "json", remote.path()});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_EQ(rendered.err, "");
    EXPECT_EQ(rendered.out, reply->body);
  }
  EXPECT_NE(Render({"--repo", "o/my-api", "--event", "push", "--format", "json", remote.path()})
                .out.find("\"name\":\"same.yaml\""),
            std::string::npos);

  service.process().Signal(SIGTERM);
  EXPECT_TRUE(service.process().Wait(seconds(15)));
}

// The service places the step in every layout, its own step or one of a file, and render shows
// the very replies; a workflow where the step cannot be placed is named in a warning.
TEST(RenderCommand, PlacedStepsAreTheServiceRepliesWithEitherStep) {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  remote.Commit({
      {"workflows/api/push/a-map.yaml",
       "steps:\n  build:\n    image: x\nservices:\n  db:\n    image: p\n"},
      {"workflows/api/push/b-flush.yaml",
       "steps:\n- name: build\n  image: x\nwhen:\n  event: push\n"},
      {"workflows/api/push/c-graph.yml",
       "steps:\n  - name: lint\n    image: x\n    when:\n      branch: main\n"
       "  - name: Send notification\n    image: y\n    depends_on: [lint]\n"},
      {"workflows/api/push/d-crlf.yaml", "steps:\r\n    - name: build\r\n      image: x\r\n"},
      {"workflows/api/push/e-none.yaml", "image: x\n"},
      {"workflows/api/push/f-as-ever.yaml", "steps:\n  - name: build\n    image: x\n"},
  });
  TempDir files;
  const std::string step_file = files / "matrix.yaml";
  WriteFile(step_file,
            "name: Tell the room\nimage: docker.io/plugins/matrix:latest\nsettings:\n"
            "  homeserver: https://matrix.example.org\n  roomid:\n    from_secret: matrix-room\n"
            "  username:\n    from_secret: matrix-user\n  password:\n"
            "    from_secret: matrix-password\n  template: \"{{ .workflowName }} failed\"\n"
            "when:\n  status: [failure]\n");

  KeyEndpoint key(signer.PublicKeyPem());
  for (const std::string& step : {std::string(), step_file}) {
    SCOPED_TRACE(step);
    std::vector<std::string> args;
    if (!step.empty()) args = {"--notification-step", step};
    Service service(data / ("clone" + std::to_string(step.size())), remote.path(), key.url(),
                    {{"PLUGIN_DEBUG", std::nullopt}}, 0, args);
    ASSERT_TRUE(service.WaitReady()) << service.process().out();
    const auto reply = SignedPost(service.port(), signer, RequestBody("my-api", "push"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    std::vector<std::string> render = {"--repo",   "o/my-api", "--event",    "push",
                                       "--format", "json",     remote.path()};
    render.insert(render.end(), args.begin(), args.end());
    const RunResult rendered = Render(render);
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_EQ(rendered.out, reply->body);

    const boost::json::value body = boost::json::parse(reply->body);
    const auto& items = body.at("configs").as_array();
    ASSERT_EQ(items.size(), 6u);
    const std::string name = step.empty() ? "Send notification" : "Tell the room";
    const std::string map(items[0].at("data").as_string());
    EXPECT_NE(map.find("\n  " + name + ":\n"), std::string::npos) << map;
    EXPECT_LT(map.find(name), map.find("services:"));
    const std::string graph(items[2].at("data").as_string());
    const std::string graph_name = step.empty() ? name + " (2)" : name;
    EXPECT_NE(graph.find("  - name: " + graph_name + "\n"), std::string::npos) << graph;
    EXPECT_NE(graph.find("    depends_on: [{name: lint, optional: true}, Send notification]\n"),
              std::string::npos)
        << graph;
    const std::string crlf(items[3].at("data").as_string());
    EXPECT_NE(crlf.find("\r\n    - name: " + name + "\r\n"), std::string::npos) << crlf;
    // The layout the step was made for: after the text, as it always has been.
    const std::string own_step =
        "\n  - name: Tell the room\n    image: docker.io/plugins/matrix:latest\n    settings:\n"
        "      homeserver: https://matrix.example.org\n      roomid:\n"
        "        from_secret: matrix-room\n      username:\n        from_secret: matrix-user\n"
        "      password:\n        from_secret: matrix-password\n"
        "      template: \"f-as-ever failed\"\n    when:\n      status: [failure]\n";
    EXPECT_EQ(std::string(items[5].at("data").as_string()),
              "steps:\n  - name: build\n    image: x\n\n" +
                  (step.empty() ? NotificationStep("f-as-ever") : own_step));

    service.process().Signal(SIGTERM);
    EXPECT_TRUE(service.process().Wait(seconds(15)));
    const std::string log = service.process().out();
    EXPECT_NE(log.find("notification step appended to the end of the workflow"), std::string::npos)
        << log;
    EXPECT_NE(log.find("e-none.yaml"), std::string::npos);
  }
}

// A step file that is no step stops each command that reads it before it does anything else,
// with an error that names the file.
TEST(NotificationStepOption, AFileThatIsNoStepStopsEveryCommandNamingIt) {
  TempDir files;
  const std::string bad = files / "step.yaml";
  WriteFile(bad, "name: notify\nimage: x\n");
  const std::string why =
      "--notification-step: " + bad +
      ": has no when: a step without one runs on every run, not only on failure";
  MakeDirs(files / "work/workflows/api/push");
  for (const std::string command : {"check", "render"}) {
    std::vector<std::string> argv = {BinaryPath(), command, "--notification-step", bad};
    if (command == "render") argv.insert(argv.end(), {"--repo", "o/api", "--event", "push"});
    argv.push_back(files / "work");
    const RunResult r = testing::Run(argv, {}, seconds(60));
    EXPECT_EQ(r.status, 80) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ciconfig: error: " + why + "\n");
  }
  // The commands that sync fail before they touch a clone or a remote, and the variable names
  // the file as the flag does.
  for (const std::string command : {"serve", "list"}) {
    std::vector<std::string> argv = {BinaryPath(),   command, "-d",
                                     files / "data", "-r",    files / "none"};
    if (command == "serve") argv.insert(argv.end(), {"--woodpecker-url", "http://127.0.0.1:1"});
    const RunResult r = testing::Run(argv, {{"APP_NOTIFICATION_STEP", bad}}, seconds(60));
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.out.find("application failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("has no when"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("repository"), std::string::npos) << r.out;
  }
}

TEST(RenderCommand, ShowsEachServedWorkflowAsADocumentAfterItsName) {
  TempDir work;
  MakeDirs(work / "workflows/api/push");
  MakeDirs(work / "workflows/-api/push");
  WriteFile(work / "workflows/api/push/build.yaml", "steps:\n  - name: a\n");
  WriteFile(work / "workflows/-api/push/quiet.yml", "# nonotify\nsteps: [b]\n");
  const RunResult r = Render({"--event=push", "--repo=group/sub/my-api", work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# quiet.yml (workflows/-api/push/quiet.yml)\n"
            "# nonotify\nsteps: [b]\n\n"
            "---\n"
            "# build.yaml (workflows/api/push/build.yaml)\n"
            "steps:\n  - name: a\n\n" +
                NotificationStep("build"));

  // Nothing selected: no document at all.
  const RunResult none = Render({"--event=tag", "--repo=o/my-api", work.path()});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST(RenderCommand, RefusesABadRepositoryNameAndAPathWithoutWorkflows) {
  TempDir work;
  MakeDirs(work / "workflows/api/push");

  const RunResult no_owner = Render({"--repo", "my-api", "--event", "push", work.path()});
  EXPECT_EQ(no_owner.status, 80);
  EXPECT_EQ(no_owner.out, "");
  EXPECT_EQ(no_owner.err, "ciconfig: error: --repo: expected OWNER/NAME but got \"my-api\"\n");

  const RunResult no_tree = Render({"--repo", "o/my-api", "--event", "push", work / "missing"});
  EXPECT_EQ(no_tree.status, 80);
  EXPECT_EQ(no_tree.err, "ciconfig: error: not a work tree of the workflow repository: open " +
                             work / "missing" + ": no such file or directory\n");
}

// The service skips a workflow file it cannot read and serves the rest; so does render.
TEST(RenderCommand, LeavesOutWhatTheServiceSkips) {
  TempDir work;
  WriteFile(work / "workflows/api/push/build.yaml", "steps:\n  - name: a\n");
  ASSERT_EQ(::symlink("missing.yaml", (work / "workflows/api/push/gone.yaml").c_str()), 0);
  ASSERT_EQ(::symlink(".", (work / "workflows/api/push/here.yaml").c_str()), 0);
  const RunResult r = Render({"--repo", "o/my-api", "--event", "push", work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "# build.yaml (workflows/api/push/build.yaml)\nsteps:\n  - name: a\n\n" +
                       NotificationStep("build"));
}

// The configuration that the CI server would send for the files of `dir` that render reads:
// the regular *.yaml and *.yml files at its top, in name order, as .woodpecker/<file>.
std::vector<std::pair<std::string, std::string>> ConfigurationOf(
    const TempDir& dir, const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const std::string& file : files) {
    items.emplace_back(".woodpecker/" + file, ReadFile(dir / file));
  }
  return items;
}

TEST(RenderCommand, JsonIsTheServiceReplyInEveryModeWithTheConfigurationOfADirectory) {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  remote.Commit({{"workflows/api/push/build.yaml", "steps:\n  - name: central build\n"},
                 {"workflows/api/push/scan.yml", "# nonotify\nsteps: [scan]\n"}});
  TempDir own;
  WriteFile(own / "test.yml", "steps: [\"<test> & \xe2\x80\xa8\"]\t\x01\n");
  WriteFile(own / "build.yaml", "steps: [own build]\n");
  WriteFile(own / "deploy.yaml", "bad bytes \xff\xc3 stay\n");
  WriteFile(own / "scan.yml", "steps: [own scan]\n");
  // Not what the CI server reads: other names, directories, anything below the top.
  WriteFile(own / "notes.txt", "x\n");
  WriteFile(own / "build.YAML", "x\n");
  MakeDirs(own / "sub.yaml");
  WriteFile(own / "sub.yaml/inner.yaml", "x\n");
  const auto configuration =
      ConfigurationOf(own, {"build.yaml", "deploy.yaml", "scan.yml", "test.yml"});

  KeyEndpoint key(signer.PublicKeyPem());
  const std::string modes[] = {"replace", "fallback", "merge"};
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    Service service(data / mode, remote.path(), key.url(), {{"PLUGIN_DEBUG", std::nullopt}}, 0,
                    {"--repository-workflows", mode});
    ASSERT_TRUE(service.WaitReady()) << service.process().out();
    for (const std::string name : {"my-api", "web"}) {
      SCOPED_TRACE(name);
      const auto reply =
          SignedPost(service.port(), signer, RequestBody(name, "push", configuration));
      ASSERT_TRUE(reply);
      const RunResult rendered =
          Render({"--repo", "acme/" + name, "--event", "push", "--format", "json",
                  "--repository-workflows", mode, "--configuration", own.path(), remote.path()});
      EXPECT_EQ(rendered.status, 0) << rendered.err;
      EXPECT_EQ(rendered.err, "");
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(rendered.out, reply->body);
      // With no central workflow, fallback and merge give the CI server back what it sent, item
      // for item, which it keeps as it would on a 204, in one request.
      if (mode != "replace" && name == "web") {
        std::vector<std::pair<std::string, std::string>> items;
        const boost::json::value body = boost::json::parse(reply->body);
        for (const auto& item : body.at("configs").as_array()) {
          items.emplace_back(item.at("name").as_string(), item.at("data").as_string());
        }
        // As the CI server encodes them, with U+FFFD for bytes that are not UTF-8.
        std::vector<std::pair<std::string, std::string>> sent;
        for (const auto& [file, text] : configuration) {
          sent.emplace_back(file, endpoint::CoerceUtf8(text));
        }
        EXPECT_EQ(items, sent);
      }
    }
    service.process().Signal(SIGTERM);
    EXPECT_TRUE(service.process().Wait(seconds(15)));
  }
}

TEST(RenderCommand, ShowsReceivedItemsAfterTheirFileAndTheKeptConfigurationAsAComment) {
  TempDir work;
  WriteFile(work / "workflows/api/push/build.yaml", "# nonotify\nsteps: [central]\n");
  TempDir own;
  WriteFile(own / "test.yaml", "steps: [test]\n");
  WriteFile(own / "build.yml", "steps: [own]\n");

  const RunResult merged = Render({"--repo=o/my-api", "--event=push", "--repository-workflows",
                                   "merge", "--configuration", own.path(), work.path()});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out,
            "# build.yaml (workflows/api/push/build.yaml)\n"
            "# nonotify\nsteps: [central]\n\n"
            "---\n"
            "# .woodpecker/test.yaml (" +
                own / "test.yaml" +
                ")\n"
                "steps: [test]\n");

  // Without a central workflow, the service answers with what the CI server sent, which it
  // keeps; with nothing sent, with 204.
  for (const std::string mode : {"fallback", "merge"}) {
    const RunResult kept = Render({"--repo=o/web", "--event=push", "--repository-workflows", mode,
                                   "--configuration", own.path(), work.path()});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "# .woodpecker/build.yml (" + own / "build.yml" +
                            ")\nsteps: [own]\n---\n# .woodpecker/test.yaml (" + own / "test.yaml" +
                            ")\nsteps: [test]\n");
    const RunResult nothing =
        Render({"--repo=o/web", "--event=push", "--repository-workflows", mode, work.path()});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out,
              "# 204 No Content: no central workflow is selected, the CI server keeps the "
              "configuration it has\n");
  }
  // The environment names the mode as well.
  const RunResult from_env =
      testing::Run({BinaryPath(), "render", "--repo=o/web", "--event=push", work.path()},
                   {{"APP_RENDER_REPOSITORY_WORKFLOWS", "fallback"}}, seconds(60));
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.out.rfind("# 204 No Content", 0), 0u) << from_env.out;
}

TEST(RenderCommand, RefusesAConfigurationThatIsNoDirectoryAndAnUnknownMode) {
  TempDir work;
  MakeDirs(work / "workflows/api/push");
  WriteFile(work / "file", "x\n");

  const RunResult missing =
      Render({"--repo=o/my-api", "--event=push", "--repository-workflows=merge", "--configuration",
              work / "missing", work.path()});
  EXPECT_EQ(missing.status, 80);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ciconfig: error: --configuration: open " + work / "missing" +
                             ": no such file or directory\n");
  const RunResult file = Render({"--repo=o/my-api", "--event=push", "--repository-workflows=merge",
                                 "--configuration", work / "file", work.path()});
  EXPECT_EQ(file.status, 80);
  EXPECT_EQ(file.err,
            "ciconfig: error: --configuration: open " + work / "file" + ": not a directory\n");

  const RunResult mode =
      Render({"--repo=o/my-api", "--event=push", "--repository-workflows=both", work.path()});
  EXPECT_EQ(mode.status, 80);
  EXPECT_EQ(mode.err,
            "ciconfig: error: --repository-workflows: expected one of \"replace\", \"fallback\", "
            "\"merge\" but got \"both\"\n");
}

}  // namespace
}  // namespace ciconfig::testing
