// `ciconfig diff` against the real service: a service serves one commit of its remote and then,
// after a reload, the next; for every repository of a list and every event, the diff between
// the two commits, read from the service's own clone, names exactly the answers that the
// service gave differently, in text and in JSON. Then a clone made by `ciconfig sync` over the
// git protocol: its work tree against HEAD, the exit codes, and the faults of the options.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "git_servers.h"
#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

RunResult Diff(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv = {BinaryPath(), "diff"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv, {}, seconds(60), cwd);
}

const std::vector<std::string> kRepositories = {"acme/billing-api", "acme/api", "acme/web",
                                                "group/sub/other", "acme/untouched"};
const std::vector<std::string> kEvents = {"push", "tag", "pull_request", "cron"};

// Every answer of the service for the repositories and events above, and the commit it named.
struct Answers {
  std::map<std::pair<std::string, std::string>, std::string> bodies;
  std::string revision;
};

Answers Ask(int port, const Signer& signer) {
  Answers answers;
  for (const std::string& repository : kRepositories) {
    for (const std::string& event : kEvents) {
      const auto reply = SignedPost(
          port, signer, RequestBody(repository.substr(repository.rfind('/') + 1), event));
      EXPECT_TRUE(reply && reply->status == 200);
      if (!reply) continue;
      answers.bodies[{repository, event}] = reply->body;
      answers.revision = reply->Header("X-Workflows-Revision");
    }
  }
  return answers;
}

// Waits until the service answers from `revision`.
bool WaitForRevision(int port, const Signer& signer, const std::string& revision) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto reply = SignedPost(port, signer, RequestBody("web", "push"));
    if (reply && reply->Header("X-Workflows-Revision") == revision) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Head(const WorkflowRemote& remote) {
  return Git("-C " + remote.path() + " rev-parse HEAD");
}

TEST(DiffCommand, NamesTheAnswersThatTheServiceGivesDifferentlyBetweenTwoCommits) {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  remote.Commit({
      {"workflows/-api/push/build.yaml", "steps:\n  - name: build\n"},
      {"workflows/api/push/lint.yml", "steps:\n  - name: lint\n"},
      {"workflows/api/tag/release.yaml", "steps:\n  - name: release\n"},
      {"workflows/web/push/site.yaml", "# nonotify\nsteps:\n  - name: site\n"},
      {"workflows/untouched/push/x.yaml", "steps:\n  - name: x\n"},
      {"shared/review.yaml", "steps:\n  - name: review\n"},
  });
  remote.CommitLinks({{"workflows/web/pull_request/review.yaml", "../../../shared/review.yaml"}});
  const std::string first = Head(remote);

  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data / "clone", remote.path(), key.url(), {{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  const Answers before = Ask(service.port(), signer);
  ASSERT_EQ(before.revision, first);

  remote.Commit({
      {"workflows/-api/push/build.yaml", "steps:\n  - name: build\n  - name: test\n"},
      {"workflows/api/tag/release.yaml", std::nullopt},
      // Changes what the link in workflows/web/pull_request serves; nothing there changed.
      {"shared/review.yaml", "steps:\n  - name: review twice\n"},
      {"workflows/other/cron/nightly.yaml", "steps:\n  - name: nightly\n"},
      // Served to nobody: no event is named so.
      {"workflows/web/Push/site.yaml", "steps:\n  - name: site\n"},
  });
  const std::string second = Head(remote);
  service.process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForRevision(service.port(), signer, second)) << service.process().out();
  const Answers after = Ask(service.port(), signer);
  service.process().Signal(SIGTERM);
  EXPECT_TRUE(service.process().Wait(seconds(15)));

  TempDir list;
  WriteFile(list / "repos.txt", "# the CI server's repositories\n");
  for (const std::string& repository : kRepositories) {
    WriteFile(list / "repos.txt", ReadFile(list / "repos.txt") + repository + "\n");
  }
  const RunResult json = Diff({"--from", first, "--to", second, "--repos", list / "repos.txt",
                               "--format", "json", "--exit-code", data / "clone"});
  ASSERT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(json.err, "");
  const boost::json::value report = boost::json::parse(json.out);
  EXPECT_EQ(report.at("from").at("revision"), boost::json::value(first));
  EXPECT_EQ(report.at("to").at("revision"), boost::json::value(second));
  EXPECT_EQ(report.at("differs"), true);

  std::set<std::pair<std::string, std::string>> reported;
  for (const auto& repository : report.at("repositories").at("changed").as_array()) {
    for (const auto& event : repository.at("events").as_array()) {
      reported.emplace(repository.at("repository").as_string().c_str(),
                       event.at("event").as_string().c_str());
    }
  }
  std::set<std::pair<std::string, std::string>> answered_differently;
  for (const auto& [request, body] : before.bodies) {
    if (after.bodies.at(request) != body) answered_differently.insert(request);
  }
  EXPECT_EQ(reported, answered_differently);
  EXPECT_EQ(answered_differently,
            (std::set<std::pair<std::string, std::string>>{{"acme/billing-api", "push"},
                                                           {"acme/billing-api", "tag"},
                                                           {"acme/api", "tag"},
                                                           {"acme/web", "pull_request"},
                                                           {"group/sub/other", "cron"}}));
  EXPECT_EQ(report.at("repositories").at("listed"), kRepositories.size());

  std::vector<std::string> changes;
  for (const auto& directory : report.at("directories").as_array()) {
    for (const auto& workflow : directory.at("workflows").as_array()) {
      changes.push_back(std::string(workflow.at("path").as_string().c_str()) + " " +
                        workflow.at("status").as_string().c_str());
    }
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{
                "workflows/-api/push/build.yaml changed", "workflows/api/tag/release.yaml removed",
                "workflows/other/cron/nightly.yaml added", "workflows/web/Push/site.yaml added",
                "workflows/web/pull_request/review.yaml changed"}));
  EXPECT_TRUE(report.at("check_errors").as_array().empty());

  const RunResult text =
      Diff({"--from", first, "--to", second, "--repos", list / "repos.txt", data / "clone"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(
      text.out.rfind("from: " + first + " (" + first + ")\nto: " + second + " (" + second +
                         ")\n\n4 of 5 repositories of " + list / "repos.txt" +
                         " get a different answer:\n"
                         "acme/billing-api\n"
                         "  push: workflows/-api/push\n"
                         "  tag: workflows/api/tag\n"
                         "acme/api\n"
                         "  tag: workflows/api/tag\n"
                         "acme/web\n"
                         "  pull_request: workflows/web/pull_request\n"
                         "group/sub/other\n"
                         "  cron: workflows/other/cron\n"
                         "\n"
                         "== workflows/-api/push (suffix \"-api\", event \"push\"): 1 changed\n"
                         "--- a/workflows/-api/push/build.yaml\n"
                         "+++ b/workflows/-api/push/build.yaml\n"
                         "@@ -1,5 +1,6 @@\n"
                         " steps:\n"
                         "   - name: build\n"
                         "+  - name: test\n"
                         " \n"
                         " \n"
                         "   - name: Send notification\n",
                     0),
      0u)
      << text.out;
  EXPECT_NE(text.out.find("\n== workflows/web/Push (suffix \"web\", action \"Push\", which is no "
                          "pipeline event: no request selects it): 1 added\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(
      text.out.ends_with("\n5 workflows differ in 5 directories (2 changed, 2 added, 1 "
                         "removed); 4 of 5 repositories affected; 0 new check errors\n"))
      << text.out;

  // The same commit on both sides: nothing differs, whatever --exit-code says.
  const RunResult same = Diff({"--from", second, "--to", "HEAD", "--exit-code", data / "clone"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(same.out.ends_with("\nno difference: every request gets the same answer\n"))
      << same.out;
}

TEST(DiffCommand, ComparesTheWorkTreeOfACloneWithItsHeadAndReportsNewCheckErrors) {
  TempDir dir;
  UpstreamRepo upstream(dir.path());
  upstream.Commit({{"workflows/-api/push/build.yaml", "steps:\n  - name: build\n"},
                   {"workflows/web/push/site.yaml", "steps:\n  - name: site\n"}});
  GitDaemon daemon(dir.path());
  const std::string clone = dir / "clone";
  const RunResult synced = testing::Run(
      {BinaryPath(), "sync", "--data-dir", clone, "--repository", daemon.Url("upstream.git")}, {},
      seconds(60));
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;

  const RunResult clean = Diff({"--exit-code"}, clone);
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_TRUE(clean.out.starts_with("from: HEAD (" + Git("-C " + clone + " rev-parse HEAD") +
                                    ")\nto: the work tree\n"))
      << clean.out;

  // A workflow that the service would serve next to build.yaml under the same name, and one
  // that is not valid YAML: both are new check errors; neither file is tracked yet.
  WriteFile(clone + "/workflows/api/push/build.yaml", "steps:\n  - name: again\n");
  WriteFile(clone + "/workflows/web/push/broken.yaml", "steps: [\n");
  const RunResult changed = Diff({"--exit-code"}, clone);
  EXPECT_EQ(changed.status, 1) << changed.err;
  EXPECT_NE(changed.out.find("\n== 2 new check errors\n"
                             "workflows/-api/push/build.yaml:1:1: error: a repository named "
                             "\"-api\" gets two workflows named \"build\": this file and "
                             "workflows/api/push/build.yaml\n"
                             "workflows/web/push/broken.yaml:"),
            std::string::npos)
      << changed.out;
  EXPECT_EQ(Diff({}, clone).status, 0);
}

// The preview places the step the service places: with --notification-step, that file's.
TEST(DiffCommand, ShowsTheNotificationStepOfTheFileItIsGiven) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps:\n  - name: site\n"}});
  const std::string first = Head(remote);
  remote.Commit({{"workflows/web/push/site.yaml", "steps:\n  - name: site 2\n"}});
  TempDir dir;
  WriteFile(dir / "step.yaml",
            "name: Tell the room\nimage: plugins/matrix\nwhen:\n  status: [failure]\n");
  const RunResult own = Diff(
      {"--from", first, "--to", "HEAD", "--notification-step", dir / "step.yaml", remote.path()});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find(" \n   - name: Tell the room\n"), std::string::npos) << own.out;
  EXPECT_EQ(own.out.find("Send notification"), std::string::npos) << own.out;
  const RunResult built_in = Diff({"--from", first, "--to", "HEAD", remote.path()});
  EXPECT_NE(built_in.out.find("   - name: Send notification\n"), std::string::npos) << built_in.out;
  WriteFile(dir / "bad.yaml", "- not a step\n");
  const RunResult bad = Diff({"--notification-step", dir / "bad.yaml", remote.path()});
  EXPECT_EQ(bad.status, 80);
  EXPECT_EQ(bad.err.rfind("ciconfig: error: --notification-step: ", 0), 0u) << bad.err;
}

TEST(DiffCommand, RefusesWhatItCannotCompare) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  remote.Commit({{"workflows/web/push/site.yaml", std::nullopt}, {"README.md", "moved\n"}});
  TempDir other;
  WriteFile(other / "repos.txt", "acme/web\nnot-a-repository\n");
  Git("init -q --bare -b main " + other / "bare.git");
  Git("-C " + remote.path() + " push -q " + other / "bare.git" + " main");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"--from", "no-such-branch", remote.path()},
       1,
       "ciconfig: error: --from: revision \"no-such-branch\" names no commit: revspec "
       "'no-such-branch' not found\n"},
      {{"--to", "HEAD~5", remote.path()}, 1, "ciconfig: error: --to: revision \"HEAD~5\" names "},
      {{"--from", "HEAD~1", "--to", "HEAD", remote.path()},
       1,
       "ciconfig: error: HEAD: the service cannot load its workflow tree: open " + remote.path() +
           "/workflows: no such file or directory\n"},
      {{"--format", "yaml", remote.path()}, 80, "ciconfig: error: --format: "},
      {{"--repos", other / "missing.txt", remote.path()},
       80,
       "ciconfig: error: --repos: read " + other / "missing.txt" + ": no such file or directory\n"},
      {{"--repos", other / "repos.txt", remote.path()},
       80,
       "ciconfig: error: --repos: " + other / "repos.txt" +
           ":2: expected OWNER/NAME but got \"not-a-repository\"\n"},
      {{other.path()}, 80, "ciconfig: error: not a clone of the workflow repository: \""},
      {{other / "bare.git"},
       80,
       "ciconfig: error: \"" + other / "bare.git" +
           "\" is a repository without a work tree: name the revision to compare with --to\n"},
      {{remote.path(), "extra"}, 80, "ciconfig: error: unexpected argument extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = Diff(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
  }
  // A bare repository is compared between two revisions; the older side had workflows.
  const RunResult bare =
      Diff({"--from", "HEAD~1", "--to", "HEAD~1", "--format", "json", other / "bare.git"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(boost::json::parse(bare.out).at("differs"), false);
}

}  // namespace
}  // namespace ciconfig::testing
