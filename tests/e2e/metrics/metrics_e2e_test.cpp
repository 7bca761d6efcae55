// The metrics listener of the real service: what it reports after real requests, what
// promtool thinks of the text, how start-up fails on a bad address, and that without the
// option nothing of it exists.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ops_support.h"
#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

struct Scenario {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  Scenario() {
    remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"},
                   {"workflows/web/push/lint.yml", "steps: []\n"},
                   {"workflows/app/tag/release.yaml", "steps: []\n"}});
  }
  std::string clone() const { return data.path() + "/clone"; }
};

EnvChanges MetricsEnv(const std::optional<std::string>& address) {
  return {{"PLUGIN_DEBUG", "true"}, {"APP_SERVE_METRICS_ADDRESS", address}};
}

// The value of the sample `series` (name and labels as written), or "" when absent.
std::string SampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

// Inodes of the TCP sockets in LISTEN state on this host's loopback namespace.
std::set<std::string> ListeningInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A") inodes.insert(inode);
    }
  }
  return inodes;
}

// How many listening TCP sockets the process `pid` holds.
int ListeningSockets(pid_t pid) {
  const std::set<std::string> listening = ListeningInodes();
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    char target[256];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    if (text.starts_with("socket:[") && listening.contains(text.substr(8, text.size() - 9))) {
      ++count;
    }
  }
  closedir(fds);
  return count;
}

std::optional<HttpReply> Scrape(int port) { return HttpRequest(port, "GET", "/metrics"); }

TEST(MetricsListener, CountsRequestsOfTheConfigurationRouteAndPassesPromtool) {
  Scenario s;
  KeyEndpoint key(s.signer.PublicKeyPem());
  const int metrics_port = FreePort();
  Service service(s.clone(), s.remote.path(), key.url(),
                  MetricsEnv("127.0.0.1:" + std::to_string(metrics_port)));
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  ASSERT_TRUE(WaitForPort(metrics_port, seconds(10))) << service.process().out();
  EXPECT_EQ(ListeningSockets(service.process().pid()), 2);

  const auto signed_reply = SignedPost(service.port(), s.signer, RequestBody("web", "push"));
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 200);
  const auto unsigned_reply =
      HttpRequest(service.port(), "POST", "/ciconfig", {}, RequestBody("web", "push"));
  ASSERT_TRUE(unsigned_reply);
  EXPECT_EQ(unsigned_reply->status, 401);
  const auto not_found = HttpRequest(service.port(), "POST", "/nothing", {}, "{}");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404);

  // The first refresh cycle runs beside start-up; wait until it has been counted.
  std::string text;
  for (int i = 0; i < 100; ++i) {
    const auto scrape = Scrape(metrics_port);
    ASSERT_TRUE(scrape);
    ASSERT_EQ(scrape->status, 200);
    EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    text = scrape->body;
    if (SampleValue(
            text, "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}") == "1")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::pair<std::string, std::string> expected[] = {
      {"ciconfig_config_requests_total{channel=\"default\",code=\"200\"}", "1"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"401\"}", "1"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"400\"}", "0"},
      {"ciconfig_config_request_duration_seconds_count{channel=\"default\"}", "2"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"+Inf\"}", "2"},
      {"ciconfig_verification_failures_total{reason=\"missing_signature\"}", "1"},
      {"ciconfig_verification_failures_total{reason=\"bad_signature\"}", "0"},
      {"ciconfig_workflow_cache_version", "1"},
      {"ciconfig_workflows_cached{channel=\"default\"}", "3"},
      {"ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"},
      {"ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"updated\"}", "0"},
      {"ciconfig_refresh_cycle_duration_seconds_count", "1"},
      {"ciconfig_hooks_total{outcome=\"accepted\"}", "0"},
      {"ciconfig_key_reloads_total{outcome=\"failed\"}", "0"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  }
  // The router's own replies are not requests of the route.
  EXPECT_EQ(text.find("code=\"404\""), std::string::npos) << text;
  const double refreshed =
      std::stod(SampleValue(text, "ciconfig_refresh_last_cycle_timestamp_seconds"));
  EXPECT_NEAR(refreshed, static_cast<double>(std::time(nullptr)), 60);

  const RunResult check = testing::Run({"promtool", "check", "metrics"}, {}, seconds(30), "", text);
  EXPECT_EQ(check.status, 0) << "promtool (from scripts/setup) said:\n"
                             << check.out << check.err << "\non:\n"
                             << text;
  EXPECT_EQ(check.out + check.err, "") << text;

  const auto other_path = HttpRequest(metrics_port, "GET", "/other");
  ASSERT_TRUE(other_path);
  EXPECT_EQ(other_path->status, 404);
  const auto other_method = HttpRequest(metrics_port, "POST", "/metrics", {}, "x");
  ASSERT_TRUE(other_method);
  EXPECT_EQ(other_method->status, 405);
  // Without a secret the push hook does not exist.
  const auto hook =
      HttpRequest(metrics_port, "POST", "/hooks/push", {{"X-Gitlab-Token", ""}}, "{}");
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->status, 404);
  // Scraping is not a configuration request.
  EXPECT_EQ(SampleValue(Scrape(metrics_port)->body,
                        "ciconfig_config_request_duration_seconds_count{channel=\"default\"}"),
            "2");

  service.process().Signal(SIGTERM);
  const auto status = service.process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string log = StripColours(service.process().out());
  EXPECT_NE(
      log.find("start metrics server\n  └─ address: 127.0.0.1:" + std::to_string(metrics_port)),
      std::string::npos)
      << log;
  EXPECT_EQ(service.process().err(), "");
}

TEST(MetricsListener, WithoutTheOptionNoSecondListenerAndNoRecordOfIt) {
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(setting ? "empty APP_SERVE_METRICS_ADDRESS" : "no APP_SERVE_METRICS_ADDRESS");
    Scenario s;
    KeyEndpoint key(s.signer.PublicKeyPem());
    Service service(s.clone(), s.remote.path(), key.url(), MetricsEnv(setting));
    ASSERT_TRUE(service.WaitReady()) << service.process().out();
    ASSERT_TRUE(service.process().WaitForOutput("already up-to-date, no update", seconds(10)));
    const auto reply = SignedPost(service.port(), s.signer, RequestBody("web", "push"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(ListeningSockets(service.process().pid()), 1);
    service.process().Signal(SIGTERM);
    ASSERT_TRUE(service.process().Wait(seconds(15)));
    const std::string log = StripColours(service.process().out());
    EXPECT_EQ(log.find("metrics"), std::string::npos) << log;
    EXPECT_NE(
        log.find("start server\n  └─ address: 127.0.0.1:" + std::to_string(service.port()) + "\n"),
        std::string::npos)
        << log;
  }
}

TEST(MetricsListener, BadAddressOrTakenPortFailsStartUp) {
  // A port that is taken for as long as the test runs.
  const LoopbackListener taken = ListenOnLoopback(1);
  ASSERT_GE(taken.fd, 0);
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.port);

  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"::1:9100", "listen tcp ::1:9100: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {taken_address, "listen tcp " + taken_address + ": bind: address already in use"},
  };
  for (const auto& [address, error] : cases) {
    SCOPED_TRACE(address);
    Scenario s;
    KeyEndpoint key(s.signer.PublicKeyPem());
    Service service(s.clone(), s.remote.path(), key.url(), MetricsEnv(address));
    const auto status = service.process().Wait(seconds(30));
    ASSERT_TRUE(status) << service.process().out();
    EXPECT_EQ(*status, 1);
    const std::string log = StripColours(service.process().out());
    const size_t failed = log.find("metrics server has been failed\n  └─ error: " + error);
    const size_t application = log.find("application failed\n  └─ error: " + error);
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_NE(application, std::string::npos) << log;
    EXPECT_LT(failed, application) << log;
  }
  close(taken.fd);
}

}  // namespace
}  // namespace ciconfig::testing
