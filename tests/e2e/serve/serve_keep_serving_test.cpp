// serve --on-pull-failure=keep-serving, from outside: a git host that is away, a history
// rewritten upstream, a tree that cannot be scanned and a full disk each fail a refresh cycle
// with an ERROR record of its kind, while the workflows in service go on being served, /readyz
// stays ready and /status and the metrics tell of the failure; the next cycle after the cause
// is gone serves the new commit. At start-up a complete clone is served as it is when the pull
// fails, and start-up still fails without one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "git_servers.h"
#include "ops_support.h"

namespace ciconfig::testing {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

constexpr char kSecret[] = "keep serving";
constexpr char kCycleFailed[] = "failed to refresh workflows, the workflows in service stay";
constexpr char kServedAsItIs[] = "failed to sync repository, serving the local clone as it is";

// The records of `message` in `log`, each as its attribute lines ("key: value"), in order.
std::vector<std::vector<std::string>> Records(const std::string& log, const std::string& message) {
  std::vector<std::vector<std::string>> records;
  std::istringstream lines(StripColours(log));
  std::string line;
  bool in_record = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("  ├─ ") || line.starts_with("  └─ ")) {
      if (in_record) records.back().push_back(line.substr(std::string("  ├─ ").size()));
      continue;
    }
    in_record = line.ends_with(" " + message);
    if (in_record) records.emplace_back();
  }
  return records;
}

// The value of attribute `key` in `record`; "" when absent.
std::string Attribute(const std::vector<std::string>& record, const std::string& key) {
  for (const std::string& attribute : record) {
    if (attribute.starts_with(key + ": ")) return attribute.substr(key.size() + 2);
  }
  return "";
}

struct KeepServing : ::testing::Test {
  TempDir dir;
  UpstreamRepo upstream{dir.path()};
  TempDir data;
  Signer signer;
  int ops_port = FreePort();
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  std::string Clone() const { return data.path() + "/clone"; }

  // Starts the service on `url` and waits for its first cycle, which succeeds.
  void Start(const std::string& url, const std::string& clone = "") {
    key = std::make_unique<KeyEndpoint>(signer.PublicKeyPem());
    service = std::make_unique<Service>(
        clone.empty() ? Clone() : clone, url, key->url(),
        EnvChanges{{"PLUGIN_DEBUG", "true"},
                   {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                   {"APP_SERVE_HOOK_SECRET", kSecret},
                   {"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}});
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
    ASSERT_TRUE(service->process().WaitForOutput("already up-to-date, no update", seconds(30)))
        << service->process().out();
  }
  void Hook() {
    const std::string body = PushPayload("refs/heads/main");
    const auto reply = PostHook(ops_port, HubSigned(kSecret, body), body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body;
  }
  // The records of failed cycles once there are `count` of them; fewer on time-out.
  std::vector<std::vector<std::string>> FailedCycles(size_t count) {
    std::vector<std::vector<std::string>> found;
    for (int i = 0; i < 600; ++i) {
      found = Records(service->process().out(), kCycleFailed);
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
  // The reply to a request for web/push.
  HttpReply Ask() {
    const std::optional<HttpReply> reply =
        SignedPost(service->port(), signer, RequestBody("web", "push"));
    EXPECT_TRUE(reply);
    return reply.value_or(HttpReply{});
  }
  json::object Status() {
    const auto reply = HttpRequest(ops_port, "GET", "/status");
    if (!reply || reply->status != 200) return {};
    boost::system::error_code error;
    json::value status = json::parse(reply->body, error);
    return error || !status.is_object() ? json::object() : status.as_object();
  }
  int Readyz() {
    const auto reply = HttpRequest(ops_port, "GET", "/readyz");
    return reply ? reply->status : 0;
  }
  // Checks what a failed cycle leaves: the record with `kind`, the old commit in service and
  // ready, and the failure in the status and the metrics (`failures` of that kind so far).
  void ExpectFailedCycle(const std::vector<std::string>& record, const std::string& kind,
                         const std::string& served, const std::string& content, int failures) {
    EXPECT_EQ(Attribute(record, "kind"), kind);
    EXPECT_EQ(Attribute(record, "revision"), served);
    const HttpReply reply = Ask();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(content), std::string::npos) << reply.body;
    EXPECT_EQ(reply.Header("X-Workflows-Revision"), served);
    EXPECT_EQ(Readyz(), 200);
    const json::object status = Status();
    ASSERT_TRUE(status.contains("last_pull")) << json::serialize(status);
    const json::value& last = status.at("last_pull");
    EXPECT_EQ(last.at("outcome"), "failed") << json::serialize(status);
    EXPECT_EQ(last.at("error"), json::value(Attribute(record, "error")));
    EXPECT_EQ(status.at("serving").at("revision"), json::value(served));
    EXPECT_TRUE(status.at("last_successful_pull_at").is_string());
    EXPECT_TRUE(WaitForMetric(ops_port, "ciconfig_refresh_failures_total{kind=\"" + kind + "\"}",
                              std::to_string(failures)));
    EXPECT_TRUE(service->process().running());
  }
  void ExpectCleanStop() {
    service->process().Signal(SIGTERM);
    const std::optional<int> status = service->process().Wait(seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(service->process().err(), "");
  }
};

TEST_F(KeepServing, RemoteAwayFailsTheCycleAndTheFirstCycleAfterItsReturnServesTheNewCommit) {
  const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  auto daemon = std::make_unique<GitDaemon>(dir.path());
  const int port = daemon->port();
  Start(daemon->Url("upstream.git"));
  const double succeeded =
      std::stod(Metric(ops_port, "ciconfig_last_pull_success_timestamp_seconds"));
  EXPECT_GT(succeeded, 0);

  daemon.reset();
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v2]\n"}});
  Hook();
  const auto failed = FailedCycles(1);
  ASSERT_EQ(failed.size(), 1u) << service->process().out();
  EXPECT_TRUE(Attribute(failed[0], "error")
                  .starts_with("failed to pull repository: failed to connect to 127.0.0.1: "))
      << Attribute(failed[0], "error");
  EXPECT_EQ(Attribute(failed[0], "trigger"), "hook");
  ExpectFailedCycle(failed[0], "unreachable", first, "v1", 1);
  EXPECT_EQ(std::stod(Metric(ops_port, "ciconfig_last_pull_success_timestamp_seconds")), succeeded);

  // Back on the same address: a reload signal's cycle serves what was pushed meanwhile.
  daemon = std::make_unique<GitDaemon>(dir.path(), port);
  service->process().Signal(SIGHUP);
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "v2")) << service->process().out();
  EXPECT_EQ(Ask().Header("X-Workflows-Revision"), Git("-C " + upstream.path() + " rev-parse main"));
  const json::object status = Status();
  EXPECT_EQ(status.at("last_pull").at("outcome"), "updated") << json::serialize(status);
  EXPECT_TRUE(status.at("last_pull").at("error").is_null());
  EXPECT_EQ(status.at("last_pull").at("trigger"), "signal");
  EXPECT_TRUE(status.at("pull_in_progress").is_null());
  ExpectCleanStop();
}

TEST_F(KeepServing, RewrittenHistoryIsRefusedAtEveryCycleWhileTheOldCommitServes) {
  const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  Start(upstream.path());
  upstream.RewriteTip();
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    Hook();
    const auto failed = FailedCycles(cycle);
    ASSERT_EQ(failed.size(), static_cast<size_t>(cycle)) << service->process().out();
    EXPECT_EQ(Attribute(failed.back(), "error"),
              "failed to pull repository: non-fast-forward update");
    ExpectFailedCycle(failed.back(), "non_fast_forward", first, "v1", cycle);
  }
  EXPECT_EQ(Git("-C " + Clone() + " rev-parse HEAD"), first);
  ExpectCleanStop();
}

TEST_F(KeepServing, TreeThatCannotBeScannedFailsEveryCycleUntilACommitMendsIt) {
  const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  Start(upstream.path());
  upstream.Commit({{"workflows/web/push/site.yaml", std::nullopt}, {"README", "moved\n"}});
  // The pull applies the commit and the rescan fails; the next cycle finds nothing new to
  // pull and scans again, so the failure stays in view.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    Hook();
    const auto failed = FailedCycles(cycle);
    ASSERT_EQ(failed.size(), static_cast<size_t>(cycle)) << service->process().out();
    EXPECT_TRUE(Attribute(failed.back(), "error").starts_with("failed to sync repository: "))
        << Attribute(failed.back(), "error");
    ExpectFailedCycle(failed.back(), "scan", first, "v1", cycle);
  }
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v3]\n"}});
  Hook();
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "v3")) << service->process().out();
  ExpectCleanStop();
}

// A tmpfs of its own for the clone, so that the test can fill it; root only.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    MakeDirs(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk with a file until `left` bytes are free.
  void FillLeaving(uint64_t left) {
    struct statvfs st {};
    ASSERT_EQ(statvfs(path_.c_str(), &st), 0);
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, left);
    WriteFile(path_ + "/filler", std::string(free - left, 'f'));
  }
  void Free() { std::filesystem::remove(path_ + "/filler"); }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(KeepServing, FullDiskFailsTheCycleAndTheFirstCycleWithSpaceFinishesTheCheckout) {
  SmallDisk disk(data.path() + "/disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  Start(upstream.path(), data.path() + "/disk/clone");
  // A workflow of 2 MiB that compresses to a few KiB: the objects arrive, the checkout runs
  // out of space half-way through the file.
  upstream.Commit(
      {{"workflows/web/push/big.yaml", "steps: [big]\n#" + std::string(2 << 20, 'x') + "\n"}});
  disk.FillLeaving(512 << 10);
  Hook();
  const auto failed = FailedCycles(1);
  ASSERT_EQ(failed.size(), 1u) << service->process().out();
  ExpectFailedCycle(failed[0], "local", first, "v1", 1);
  EXPECT_EQ(Ask().body.find("big.yaml"), std::string::npos);

  disk.Free();
  Hook();
  ASSERT_TRUE(WaitUntilServed(service->port(), signer, "big.yaml")) << service->process().out();
  EXPECT_NE(StripColours(service->process().out()).find("WARN  finish interrupted checkout"),
            std::string::npos)
      << service->process().out();
  EXPECT_EQ(Git("-C " + data.path() + "/disk/clone status --porcelain"), "");
  ExpectCleanStop();
}

// Moves the local remote away; its URL, which now names nothing.
std::string MoveRemoteAway(UpstreamRepo& upstream, const std::string&) {
  const std::string url = upstream.path();
  std::filesystem::rename(url, url + ".moved");
  return url;
}

// Start-up with a clone made by an earlier run, then something that fails the start-up pull.
TEST(KeepServingStartUp, ServesACompleteCloneAsItIsAndFailsWithoutOne) {
  struct Case {
    std::string name;
    // Breaks the remote or the clone after the first run; returns the URL serve is given.
    std::function<std::string(UpstreamRepo&, const std::string& clone)> after_first_run;
    std::string policy;
    std::string kind;  // of the served-as-it-is record; "" when start-up fails
    // Why the clone cannot be served, as the record says; none by default.
    std::string unusable = "";
    bool first_run = true;
  };
  const Case cases[] = {
      {"remote moved away", MoveRemoteAway, "keep-serving", "unreachable"},
      {"remote moved away, by default", MoveRemoteAway, "exit", ""},
      {"history rewritten upstream",
       [](UpstreamRepo& up, const std::string&) {
         up.RewriteTip();
         return up.path();
       },
       "keep-serving", "non_fast_forward"},
      {"no clone yet", MoveRemoteAway, "keep-serving", "", "repository does not exist",
       /*first_run=*/false},
      {"a checkout that cannot be finished",
       [](UpstreamRepo& up, const std::string& clone) {
         WriteFile(clone + "/.git/ciconfig-checkout", "0123456789abcdef0123456789abcdef01234567\n");
         return up.path();
       },
       "keep-serving", "", "a checkout was interrupted and is not finished"},
      {"an empty data directory",
       [](UpstreamRepo& up, const std::string& clone) {
         std::filesystem::remove_all(clone);
         MakeDirs(clone);
         return up.path();
       },
       "keep-serving", "", "repository does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UpstreamRepo upstream(dir.path());
    const std::string first = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
    TempDir data;
    const std::string clone = data.path() + "/clone";
    if (c.first_run) {
      const RunResult synced =
          testing::Run({BinaryPath(), "sync", "-d", clone, "-r", upstream.path()});
      ASSERT_EQ(synced.status, 0) << synced.out;
    }
    const std::string url = c.after_first_run(upstream, clone);
    Signer signer;
    KeyEndpoint key(signer.PublicKeyPem());
    Service service(clone, url, key.url(), {{"APP_SERVE_ON_PULL_FAILURE", c.policy}});
    if (c.kind.empty()) {
      const std::optional<int> status = service.process().Wait(seconds(30));
      ASSERT_TRUE(status) << service.process().out();
      EXPECT_EQ(*status, 1);
      EXPECT_EQ(Records(service.process().out(), "application failed").size(), 1u)
          << service.process().out();
      const auto refused =
          Records(service.process().out(), "the local clone cannot be served as it is");
      ASSERT_EQ(refused.size(), c.unusable.empty() ? 0u : 1u) << service.process().out();
      if (!c.unusable.empty()) {
        EXPECT_EQ(Attribute(refused[0], "error"), c.unusable);
      }
      EXPECT_EQ(service.process().out().find("start server"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(service.WaitReady()) << service.process().out();
    const auto served = Records(service.process().out(), kServedAsItIs);
    ASSERT_EQ(served.size(), 1u) << service.process().out();
    EXPECT_EQ(Attribute(served[0], "kind"), c.kind);
    const std::optional<HttpReply> reply =
        SignedPost(service.port(), signer, RequestBody("web", "push"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("v1"), std::string::npos);
    EXPECT_EQ(reply->Header("X-Workflows-Revision"), first);
    // The first cycle fails the same way, and the service stays up.
    ASSERT_TRUE(service.process().WaitForOutput(kCycleFailed, seconds(30)))
        << service.process().out();
    EXPECT_TRUE(service.process().running());
  }
}

TEST(KeepServingStartUp, RefusedCredentialsServeTheCloneAndCountAsAuthentication) {
  TempDir dir;
  UpstreamRepo upstream(dir.path());
  upstream.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  HttpGitServer http(dir.path(), {.user = "ci", .password = "right", .tls = nullptr});
  TempDir data;
  const std::string clone = data.path() + "/clone";
  const RunResult synced =
      testing::Run({BinaryPath(), "sync", "-d", clone, "-r", http.Url("upstream.git", "ci:right")});
  ASSERT_EQ(synced.status, 0) << synced.out;

  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const int ops_port = FreePort();
  Service service(clone, http.Url("upstream.git", "ci:wrong"), key.url(),
                  {{"APP_SERVE_ON_PULL_FAILURE", "keep-serving"},
                   {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  const auto served = Records(service.process().out(), kServedAsItIs);
  ASSERT_EQ(served.size(), 1u) << service.process().out();
  EXPECT_EQ(Attribute(served[0], "kind"), "authentication");
  EXPECT_TRUE(Attribute(served[0], "error").starts_with("authentication required: "))
      << Attribute(served[0], "error");
  EXPECT_EQ(Attribute(served[0], "error").find("wrong"), std::string::npos);
  EXPECT_TRUE(WaitUntilServed(service.port(), signer, "v1"));
  EXPECT_TRUE(
      WaitForMetric(ops_port, "ciconfig_refresh_failures_total{kind=\"authentication\"}", "1"));
}

}  // namespace
}  // namespace ciconfig::testing
