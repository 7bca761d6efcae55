// channels.yaml through the commands of a work tree, on a clone made with the git CLI: check
// reports what the service refuses, ignores or never serves in it, and refs that do not resolve
// there; render answers as the repository's channel, as --channel names or as --revision names,
// byte for byte what the service sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_servers.h"
#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

RunResult Command(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath(), command};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, seconds(60));
}

// A clone of a repository whose main holds `main_files` and whose branch canary and tag v1
// (on canary's commit) change build.yaml.
struct ChannelClone {
  TempDir dir;
  std::string source = dir / "source";
  std::string clone = dir / "clone";
  std::string canary;

  explicit ChannelClone(const std::string& channels) {
    Git("init -q -b main " + source);
    MakeDirs(source + "/workflows/-api/push");
    WriteFile(source + "/workflows/-api/push/build.yaml", "steps:\n  - name: main\n");
    WriteFile(source + "/channels.yaml", channels);
    Git("-C " + source + " add -A");
    Git("-C " + source + " commit -q -m main");
    Git("-C " + source + " checkout -q -b canary");
    WriteFile(source + "/workflows/-api/push/build.yaml", "steps:\n  - name: canary\n");
    Git("-C " + source + " commit -q -am canary");
    Git("-C " + source + " tag -a -m v1 v1");
    canary = Git("-C " + source + " rev-parse HEAD");
    Git("-C " + source + " branch -q both main");
    Git("-C " + source + " tag both");
    Git("-C " + source + " checkout -q main");
    // A clone as a pipeline makes it: every branch of the remote, and its tags.
    Git("clone -q --no-single-branch " + source + " " + clone);
  }
};

TEST(ChannelsCheck, ReportsWhatTheServiceRefusesIgnoresOrNeverServes) {
  ChannelClone tree(
      "channels:\n"
      "  - name: canary\n"
      "    ref: canary\n"
      "    repositories: [\"acme/*\", \"acme/ci-*\"]\n"
      "  - name: narrow\n"
      "    ref: v1\n"
      "    repositories: [\"acme/billing-api\"]\n"
      "  - name: ghost\n"
      "    ref: nowhere\n"
      "    repositories: [\"ghost/*\", web]\n"
      "    colour: red\n"
      "  - name: both\n"
      "    ref: both\n"
      "    opt_in: true\n");
  const RunResult result = Command("check", {tree.clone});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "channels.yaml:4:30: warning: pattern \"acme/ci-*\" chooses nothing: \"acme/*\" of "
            "this channel matches every repository it matches\n"
            "channels.yaml:5:5: warning: channel \"narrow\" is never chosen: no pattern of its "
            "own leaves it a repository, and it is not opt_in\n"
            "channels.yaml:7:20: warning: pattern \"acme/billing-api\" chooses nothing: channel "
            "\"canary\" before it takes every repository it matches (\"acme/*\")\n"
            "channels.yaml:9:10: warning: channel \"ghost\": ref \"nowhere\" does not resolve "
            "(no branch or tag \"nowhere\" in the clone): the service serves the followed branch "
            "to its repositories until it does\n"
            "channels.yaml:10:31: warning: pattern \"web\" matches no repository: the CI server "
            "names them OWNER/NAME, and \"*\" stays within one of the two\n"
            "channels.yaml:11:5: warning: unknown key \"colour\" of a channel is ignored (name, "
            "ref, repositories, opt_in)\n"
            "channels.yaml:13:10: warning: channel \"both\": \"both\" is both a tag and a branch; "
            "the tag is served (write refs/tags/both or refs/heads/both to say which)\n"
            "0 errors, 7 warnings in 1 workflow file\n");
  EXPECT_EQ(Command("check", {"--strict", tree.clone}).status, 1);
}

TEST(ChannelsCheck, AFileTheServiceRefusesIsAnErrorAndAPathThatIsNoCloneResolvesNoRef) {
  struct Case {
    std::string channels;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"channels:\n  - name: a\n    ref: a\n  - name: a\n    ref: b\n",
       "channels.yaml:4:5: error: channel \"a\" is named twice (first at line 2); the file is "
       "refused and the followed branch serves every repository\n"},
      {"channels:\n  - name: a\n    ref: a\n    opt_in: maybe\n",
       "channels.yaml:4:13: error: opt_in is true or false; the file is refused and the followed "
       "branch serves every repository\n"},
      {"channels: {a: 1}\n",
       "channels.yaml:1:11: error: channels is a list of channels, not a mapping; the file is "
       "refused and the followed branch serves every repository\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    TempDir dir;
    MakeDirs(dir / "workflows/-api/push");
    WriteFile(dir / "workflows/-api/push/build.yaml", "steps:\n  - name: x\n");
    WriteFile(dir / "channels.yaml", c.channels);
    const RunResult result = Command("check", {dir.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.line + "1 error, 0 warnings in 1 workflow file\n");
  }
  TempDir plain;
  MakeDirs(plain / "workflows/-api/push");
  WriteFile(plain / "workflows/-api/push/build.yaml", "steps:\n  - name: x\n");
  WriteFile(plain / "channels.yaml", "channels:\n  - {name: a, ref: a, repositories: [\"a/*\"]}\n");
  const RunResult result = Command("check", {plain.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "channels.yaml:1:1: warning: refs not checked: \"" + plain.path() +
                            "\" is no clone of the workflow repository, so no ref resolves here\n"
                            "0 errors, 1 warning in 1 workflow file\n");
}

TEST(ChannelsRender, AnswersAsTheServiceWithEachChannelOrRevision) {
  ChannelClone tree(
      "channels:\n"
      "  - {name: canary, ref: canary, repositories: [\"acme/ci-*\"]}\n"
      "  - {name: ghost, ref: nowhere, repositories: [\"ghost/*\"]}\n");
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--event", "push", "--format", "json", tree.clone});
    return Command("render", args);
  };
  const auto holds = [](const RunResult& result, const std::string& text) {
    return result.status == 0 && result.out.find(text) != std::string::npos;
  };
  // The repository's channel, as the service picks it; a channel whose ref does not resolve
  // gives way to the followed branch.
  EXPECT_TRUE(holds(render({"--repo", "acme/ci-api"}), "name: canary"));
  EXPECT_TRUE(holds(render({"--repo", "acme/billing-api"}), "name: main"));
  EXPECT_TRUE(holds(render({"--repo", "ghost/x-api"}), "name: main"));
  // A channel by name, whatever the repository; default is the followed branch.
  EXPECT_TRUE(holds(render({"--repo", "acme/billing-api", "--channel", "canary"}), "name: canary"));
  EXPECT_TRUE(holds(render({"--repo", "acme/ci-api", "--channel", "default"}), "name: main"));
  // A revision by anything git resolves.
  for (const std::string& revision :
       {std::string("v1"), tree.canary, std::string("origin/canary")}) {
    SCOPED_TRACE(revision);
    EXPECT_TRUE(holds(render({"--repo", "a/b-api", "--revision", revision}), "name: canary"));
  }
  // The text form says what answered.
  const RunResult text =
      Command("render", {"--repo", "acme/ci-api", "--event", "push", tree.clone});
  EXPECT_EQ(text.out.rfind("# channel canary (ref canary, commit " + tree.canary + ")\n", 0), 0u)
      << text.out;

  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {{"--channel", "ghost"},
       1,
       "ciconfig: error: channel \"ghost\": ref \"nowhere\" does not resolve: no branch or tag "
       "\"nowhere\" in the clone; the service serves the followed branch to its repositories\n"},
      {{"--channel", "nope"},
       80,
       "ciconfig: error: --channel: channels.yaml names no channel \"nope\" (canary, ghost)\n"},
      {{"--revision", "nope"}, 1, ""},
      {{"--channel", "canary", "--revision", "v1"},
       80,
       "ciconfig: error: --channel and --revision both name what answers; give one\n"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.args.front());
    std::vector<std::string> args = {"--repo", "a/b"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const RunResult result = render(args);
    EXPECT_EQ(result.status, r.status);
    if (!r.error.empty()) {
      EXPECT_EQ(result.err, r.error);
    }
  }
}

// The service, serving the same clone's remote, sends what render shows for the channel.
TEST(ChannelsRender, JsonIsTheChannelsReplyOfTheServiceByteForByte) {
  ChannelClone tree("channels:\n  - {name: canary, ref: canary, repositories: [\"acme/*\"]}\n");
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data / "clone", tree.source, key.url(), {{"PLUGIN_DEBUG", std::nullopt}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  const std::string body = R"({"repo":{"owner":"acme","name":"ci-api","full_name":"acme/ci-api"},)"
                           R"("pipeline":{"event":"push"}})";
  const auto reply = SignedPost(service.port(), signer, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("X-Workflows-Channel"), "canary");
  const RunResult rendered = Command(
      "render", {"--repo", "acme/ci-api", "--event", "push", "--format", "json", tree.clone});
  EXPECT_EQ(rendered.out, reply->body);
}

}  // namespace
}  // namespace ciconfig::testing
