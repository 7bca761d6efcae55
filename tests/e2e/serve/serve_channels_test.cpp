// Channels of the real service, pulled from a git daemon on loopback: a push to a channel's
// branch reaches that channel's repositories only; a tag moved back rolls its channel back; a
// pin to a commit id never moves; an opt-in channel is chosen by the query of the request's
// target, which the signature covers; a channel whose ref is missing serves the followed
// branch with a warning each cycle until the ref appears; a channels file that is not valid
// serves the followed branch to everyone. Each reply names the channel and commit that made
// it; /status and the metrics list the channels.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git_servers.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr char kSecret[] = "channels hook secret";

const EnvChanges kGitEnv = {
    {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_AUTHOR_NAME", "test"},        {"GIT_AUTHOR_EMAIL", "t@localhost"},
    {"GIT_COMMITTER_NAME", "test"},     {"GIT_COMMITTER_EMAIL", "t@localhost"}};

// The workflow repository as a bare repository behind a git daemon, written through a work
// clone whose branches and tags the test moves at will.
class ChannelRemote {
 public:
  ChannelRemote()
      : bare_(dir_.path() + "/workflows.git"), work_(dir_.path() + "/work"), daemon_(dir_.path()) {
    Run("git init -q --bare -b main " + bare_);
    Run("git init -q -b main " + work_);
    Run("git -C " + work_ + " remote add origin " + bare_);
  }
  std::string url() const { return daemon_.Url("workflows.git"); }

  // Commits `files` (nullopt removes one) on `branch`, made from `from` when it is new, and
  // pushes it; the commit's id.
  std::string Commit(const std::map<std::string, std::optional<std::string>>& files,
                     const std::string& branch = "main", const std::string& from = "main") {
    Run("if git -C " + work_ + " rev-parse -q --verify HEAD >/dev/null; then git -C " + work_ +
        " checkout -q " + branch + " 2>/dev/null || git -C " + work_ + " checkout -q -b " + branch +
        " " + from + "; fi");
    for (const auto& [name, content] : files) {
      if (content) {
        MakeDirs(std::filesystem::path(work_ + "/" + name).parent_path().string());
        WriteFile(work_ + "/" + name, *content);
      } else {
        std::filesystem::remove(work_ + "/" + name);
      }
    }
    Run("git -C " + work_ + " add -A && git -C " + work_ + " commit -q --allow-empty -m change");
    Run("git -C " + work_ + " push -q -f origin " + branch);
    return Head();
  }
  // Points the annotated tag `name` at `commit` upstream, moving it if it exists.
  void Tag(const std::string& name, const std::string& commit) {
    Run("git -C " + work_ + " tag -f -a -m " + name + " " + name + " " + commit);
    Run("git -C " + work_ + " push -q -f origin refs/tags/" + name);
  }

 private:
  std::string Head() {
    std::string id = Shell("git -C " + work_ + " rev-parse HEAD", kGitEnv);
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  static void Run(const std::string& command) { Shell(command, kGitEnv); }

  TempDir dir_;
  std::string bare_;
  std::string work_;
  GitDaemon daemon_;
};

// A request body as the CI server sends it, with the repository's full name.
std::string Body(const std::string& full_name, const std::string& event = "push") {
  const size_t slash = full_name.rfind('/');
  return R"({"repo":{"owner":")" + full_name.substr(0, slash) + R"(","name":")" +
         full_name.substr(slash + 1) + R"(","full_name":")" + full_name +
         R"("},"pipeline":{"event":")" + event + R"("}})";
}

struct Answer {
  int status = 0;
  std::string body;
  std::string channel;
  std::string revision;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

struct ChannelService : ::testing::Test {
  ChannelRemote remote;
  TempDir data;
  Signer signer;
  int ops_port = FreePort();
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  void Start() {
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
    service = std::make_unique<Service>(
        data.path() + "/clone", remote.url(), key->url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                   {"APP_SERVE_HOOK_SECRET", kSecret},
                   {"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}});
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
  }
  std::string Log() const { return StripColours(service->process().out()); }

  Answer Ask(const std::string& full_name, const std::string& target = "/ciconfig") {
    const auto reply = SignedPost(service->port(), signer, Body(full_name), target);
    if (!reply) return {};
    return Answer{reply->status, reply->body, reply->Header("X-Workflows-Channel"),
                  reply->Header("X-Workflows-Revision")};
  }
  // Waits until `full_name` is answered with a body holding `text`.
  bool WaitFor(const std::string& full_name, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ask(full_name).body.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Hook(const std::string& ref) {
    const std::string body = PushPayload(ref);
    const auto reply = PostHook(ops_port, HubSigned(kSecret, body), body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body;
    ASSERT_NE(reply->body.find("scheduled"), std::string::npos) << ref << ": " << reply->body;
  }
  boost::json::value Status() {
    const auto reply = HttpRequest(ops_port, "GET", "/status");
    if (!reply || reply->status != 200) return {};
    return boost::json::parse(reply->body);
  }
};

constexpr char kBuild[] = "workflows/-api/push/build.yaml";

TEST_F(ChannelService, APushToTheCanaryBranchReachesOnlyTheCanaryRepositories) {
  const std::string main = remote.Commit(
      {{kBuild, "steps: [main-v1]\n"},
       {"channels.yaml",
        "channels:\n  - name: canary\n    ref: canary\n    repositories: [\"acme/ci-*\", "
        "\"acme/billing-api\"]\n"}});
  const std::string canary = remote.Commit({{kBuild, "steps: [canary-v1]\n"}}, "canary");
  Start();

  for (const char* repo : {"acme/ci-api", "acme/billing-api"}) {
    const Answer answer = Ask(repo);
    EXPECT_EQ(answer.status, 200) << repo;
    EXPECT_NE(answer.body.find("canary-v1"), std::string::npos) << repo << ": " << answer.body;
    EXPECT_EQ(answer.channel, "canary");
    EXPECT_EQ(answer.revision, canary);
  }
  const Answer other = Ask("acme/shop-api");
  EXPECT_NE(other.body.find("main-v1"), std::string::npos) << other.body;
  EXPECT_EQ(other.channel, "default");
  EXPECT_EQ(other.revision, main);
  // The owner is part of the name the patterns see.
  EXPECT_EQ(Ask("other/ci-api").channel, "default");

  const std::string canary2 = remote.Commit({{kBuild, "steps: [canary-v2]\n"}}, "canary");
  Hook("refs/heads/canary");
  ASSERT_TRUE(WaitFor("acme/ci-api", "canary-v2")) << Log();
  EXPECT_EQ(Ask("acme/billing-api").revision, canary2);
  EXPECT_NE(Ask("acme/shop-api").body.find("main-v1"), std::string::npos);

  // The records: "incoming request" names the channel only when one answers.
  const std::string log = Log();
  EXPECT_NE(log.find("INFO  serving channel\n  ├─ channel: canary\n  ├─ ref: canary\n  ├─ "
                     "revision: " +
                     canary2),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  ├─ repository: shop-api\n  ├─ event: push\n  └─ cache_version: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  ├─ repository: ci-api\n  ├─ event: push\n  ├─ cache_version: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  └─ channel: canary\n"), std::string::npos) << log;

  const boost::json::value status = Status();
  ASSERT_TRUE(status.is_object()) << "no status";
  const auto& channels = status.at("channels").as_array();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].at("name").as_string(), "canary");
  EXPECT_EQ(channels[0].at("ref").as_string(), "canary");
  EXPECT_EQ(channels[0].at("revision").as_string(), canary2);
  EXPECT_EQ(channels[0].at("workflows").as_int64(), 1);
  EXPECT_TRUE(channels[0].at("error").is_null());
  EXPECT_TRUE(status.at("channels_error").is_null());

  EXPECT_EQ(Metric(ops_port, "ciconfig_workflows_revision_info{channel=\"canary\",revision=\"" +
                                 canary2 + "\"}"),
            "1");
  EXPECT_EQ(Metric(ops_port, "ciconfig_workflows_revision_info{channel=\"default\",revision=\"" +
                                 main + "\"}"),
            "1");
  EXPECT_NE(Metric(ops_port, "ciconfig_config_requests_total{channel=\"canary\",code=\"200\"}"),
            "0");
  EXPECT_EQ(Metric(ops_port, "ciconfig_channel_in_service{channel=\"canary\"}"), "1");
  // With channels too the text is one that Prometheus reads without a complaint.
  const auto metrics = HttpRequest(ops_port, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  const RunResult promtool =
      testing::Run({"promtool", "check", "metrics"}, {}, seconds(30), "", metrics->body);
  EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err << metrics->body;
  EXPECT_EQ(promtool.out + promtool.err, "") << metrics->body;
  // A push to a branch that neither the mirror follows nor a channel names starts nothing.
  const std::string body = PushPayload("refs/heads/feature");
  const auto ignored = PostHook(ops_port, HubSigned(kSecret, body), body);
  ASSERT_TRUE(ignored);
  EXPECT_NE(ignored->body.find("ignored"), std::string::npos) << ignored->body;
}

TEST_F(ChannelService, ATagMovedBackRollsItsChannelBackAndAPinNeverMoves) {
  const std::string first = remote.Commit({{kBuild, "steps: [release-1]\n"}});
  remote.Tag("stable", first);
  const std::string second =
      remote.Commit({{kBuild, "steps: [release-2]\n"},
                     {"channels.yaml",
                      "channels:\n  - name: stable\n    ref: stable\n    repositories: "
                      "[\"acme/*\"]\n  - name: pinned\n    ref: " +
                          first + "\n    repositories: [\"legacy/*\"]\n"}});
  Start();
  EXPECT_NE(Ask("acme/ci-api").body.find("release-1"), std::string::npos);
  EXPECT_EQ(Ask("acme/ci-api").channel, "stable");
  EXPECT_EQ(Ask("legacy/old-api").revision, first);
  EXPECT_EQ(Ask("other/new-api").revision, second);

  // Promotion: the tag moves forward.
  remote.Tag("stable", second);
  Hook("refs/tags/stable");
  ASSERT_TRUE(WaitFor("acme/ci-api", "release-2")) << Log();
  EXPECT_EQ(Ask("acme/ci-api").revision, second);
  // Rollback: the tag moves back, to a commit the clone already has.
  remote.Tag("stable", first);
  Hook("refs/tags/stable");
  ASSERT_TRUE(WaitFor("acme/ci-api", "release-1")) << Log();
  EXPECT_EQ(Ask("acme/ci-api").revision, first);

  // The followed branch moves on; the pin stays where it is.
  const std::string third = remote.Commit({{kBuild, "steps: [release-3]\n"}});
  Hook("refs/heads/main");
  ASSERT_TRUE(WaitFor("other/new-api", "release-3")) << Log();
  EXPECT_EQ(Ask("legacy/old-api").revision, first);
  EXPECT_NE(Ask("legacy/old-api").body.find("release-1"), std::string::npos);
  EXPECT_EQ(Ask("legacy/old-api").channel, "pinned");
}

TEST_F(ChannelService, TheQueryChoosesAnOptInChannelAndIsCoveredByTheSignature) {
  remote.Commit({{kBuild, "steps: [main]\n"},
                 {"channels.yaml",
                  "channels:\n  - name: beta\n    ref: beta\n    opt_in: true\n  - name: canary\n"
                  "    ref: beta\n    repositories: [\"acme/*\"]\n"}});
  const std::string beta = remote.Commit({{kBuild, "steps: [beta]\n"}}, "beta");
  Start();
  // An opt-in channel without patterns answers only those that name it.
  EXPECT_EQ(Ask("solo/web-api").channel, "default");
  const Answer opted = Ask("solo/web-api", "/ciconfig?channel=beta");
  EXPECT_EQ(opted.status, 200);
  EXPECT_EQ(opted.channel, "beta");
  EXPECT_EQ(opted.revision, beta);
  // The query wins over the patterns when it names an opt-in channel.
  EXPECT_EQ(Ask("acme/web-api").channel, "canary");
  EXPECT_EQ(Ask("acme/web-api", "/ciconfig?channel=beta").channel, "beta");

  // What names no opt-in channel, and any other parameter, is ignored with a warning.
  struct Ignored {
    std::string target;
    std::string reason;
  };
  const std::vector<Ignored> ignored = {
      {"/ciconfig?channel=canary", "names no opt-in channel: canary"},
      {"/ciconfig?channel=nope", "names no opt-in channel: nope"},
      {"/ciconfig?x=1", "unknown parameter x"},
      {"/ciconfig?channel=beta&channel=beta", "channel is given more than once"},
  };
  for (const Ignored& c : ignored) {
    SCOPED_TRACE(c.target);
    const Answer answer = Ask("solo/web-api", c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.channel, "default");
    EXPECT_NE(Log().find("WARN  request query ignored\n  ├─ request_id: "), std::string::npos);
    EXPECT_NE(Log().find("  └─ reason: " + c.reason + "\n"), std::string::npos) << Log();
  }
  // A query the CI server did not sign is refused: the signature covers the whole target.
  const std::string body = Body("solo/web-api");
  const auto unsigned_query = HttpRequest(service->port(), "POST", "/ciconfig?channel=beta",
                                          signer.Headers("/ciconfig", body), body);
  ASSERT_TRUE(unsigned_query);
  EXPECT_EQ(unsigned_query->status, 401);
}

TEST_F(ChannelService, AChannelWhoseRefIsMissingServesTheFollowedBranchUntilTheRefAppears) {
  const std::string main = remote.Commit(
      {{kBuild, "steps: [main]\n"},
       {"channels.yaml",
        "channels:\n  - name: next\n    ref: next\n    repositories: [\"acme/*\"]\n"}});
  Start();
  const std::string warning =
      "WARN  channel ref does not resolve, the followed branch serves its repositories\n  ├─ "
      "channel: next\n  ├─ ref: next\n  └─ error: no branch or tag \"next\"";
  EXPECT_NE(Log().find(warning), std::string::npos) << Log();
  const Answer answer = Ask("acme/ci-api");
  EXPECT_EQ(answer.channel, "default");
  EXPECT_EQ(answer.revision, main);
  boost::json::value status = Status();
  ASSERT_TRUE(status.is_object());
  const auto& channel = status.at("channels").as_array().at(0);
  EXPECT_TRUE(channel.at("revision").is_null());
  EXPECT_NE(std::string(channel.at("error").as_string()).find("no branch or tag \"next\""),
            std::string::npos);
  EXPECT_EQ(Metric(ops_port, "ciconfig_channel_in_service{channel=\"next\"}"), "0");

  // Once per cycle: the start-up scan, then each cycle that finds nothing new.
  ASSERT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"));
  service->process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"signal\",outcome=\"up_to_date\"}", "1"));
  EXPECT_EQ(Count(Log(), "channel ref does not resolve"), 3u) << Log();

  // The branch appears: a hook that names it is the channel's, and its repositories move.
  remote.Commit({{kBuild, "steps: [next]\n"}}, "next");
  Hook("refs/heads/next");
  ASSERT_TRUE(WaitFor("acme/ci-api", "steps: [next]")) << Log();
  EXPECT_EQ(Ask("acme/ci-api").channel, "next");
  EXPECT_TRUE(Status().at("channels").as_array().at(0).at("error").is_null());
}

TEST_F(ChannelService, AChannelsFileThatIsNotValidServesTheFollowedBranchToEveryone) {
  remote.Commit(
      {{kBuild, "steps: [main]\n"}, {"channels.yaml", "channels:\n  - name: Bad\n    ref: x\n"}});
  Start();
  EXPECT_NE(Log().find("ERROR failed to read channels, the followed branch serves every "
                       "repository\n  └─ error: channels.yaml:2:11: channel name \"Bad\""),
            std::string::npos)
      << Log();
  EXPECT_EQ(Ask("acme/ci-api").channel, "default");
  const boost::json::value status = Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status.at("channels").as_array().empty());
  EXPECT_NE(std::string(status.at("channels_error").as_string()).find("channels.yaml:2:11"),
            std::string::npos);
  EXPECT_EQ(Metric(ops_port, "ciconfig_channels_file_valid"), "0");
}

// Without a channels file nothing of channels shows but the reply's channel header.
TEST_F(ChannelService, WithoutAChannelsFileEveryReplyNamesTheDefaultAndStatusListsNoChannels) {
  const std::string main = remote.Commit({{kBuild, "steps: [main]\n"}});
  Start();
  const Answer answer = Ask("acme/ci-api", "/ciconfig?channel=beta");
  EXPECT_EQ(answer.channel, "default");
  EXPECT_EQ(answer.revision, main);
  const boost::json::value status = Status();
  ASSERT_TRUE(status.is_object());
  EXPECT_FALSE(status.as_object().contains("channels"));
  EXPECT_FALSE(status.as_object().contains("channels_error"));
  EXPECT_EQ(Log().find("serving channel"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("─ channel: "), std::string::npos) << Log();
  EXPECT_EQ(Metric(ops_port, "ciconfig_channels_file_valid"), "");
}

}  // namespace
}  // namespace ciconfig::testing
