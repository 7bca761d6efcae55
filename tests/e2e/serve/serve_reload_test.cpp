// SIGHUP, `ciconfig reload` and the probes of the real service: a reload pulls and puts the CI
// server's new key in use, a key endpoint that is down or answers anything but the key keeps
// the old key serving, a reload signed with another secret changes nothing, and readiness
// follows start-up and the stop signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

struct Reload : ::testing::Test {
  WorkflowRemote remote;
  TempDir data;
  Signer old_key;
  Signer new_key;
  std::unique_ptr<KeyEndpoint> key;
  std::unique_ptr<Service> service;

  void SetUp() override {
    remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
    key = std::make_unique<KeyEndpoint>(old_key.PublicKeyPem());
    service = std::make_unique<Service>(data.path() + "/clone", remote.path(), key->url());
    ASSERT_TRUE(service->WaitReady()) << service->process().out();
  }
  int Status(const Signer& signer) {
    const auto reply = SignedPost(service->port(), signer, RequestBody("web", "push"));
    return reply ? reply->status : 0;
  }
};

TEST_F(Reload, SighupPullsAndPutsTheNewKeyInUse) {
  ASSERT_EQ(Status(old_key), 200);
  ASSERT_EQ(Status(new_key), 401);
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  key->SetBody(new_key.PublicKeyPem());

  service->process().Signal(SIGHUP);
  ASSERT_TRUE(service->process().WaitForOutput("public key has been reloaded", seconds(30)))
      << service->process().out();
  EXPECT_TRUE(WaitUntilServed(service->port(), new_key, "steps: [v1]")) << service->process().out();
  EXPECT_EQ(Status(new_key), 200);
  EXPECT_EQ(Status(old_key), 401);

  const std::string log = StripColours(service->process().out());
  EXPECT_NE(log.find("server received a reload signal"), std::string::npos) << log;
  EXPECT_NE(log.find("public key has been reloaded\n  └─ changed: true"), std::string::npos) << log;
  bool signal_cycle = false;
  for (const LoggedCycle& cycle : LoggedCycles(log)) signal_cycle |= cycle.trigger == "signal";
  EXPECT_TRUE(signal_cycle) << log;
  EXPECT_TRUE(service->process().running());
}

TEST_F(Reload, KeyEndpointDownKeepsTheKeyInUse) {
  key.reset();
  service->process().Signal(SIGHUP);
  ASSERT_TRUE(service->process().WaitForOutput("failed to reload public key", seconds(30)))
      << service->process().out();
  const std::string log = StripColours(service->process().out());
  EXPECT_NE(log.find("ERROR failed to reload public key, the key in use stays\n  └─ error: "
                     "Failed to get public key file "),
            std::string::npos)
      << log;
  EXPECT_EQ(Status(old_key), 200);
  EXPECT_TRUE(service->process().running());

  service->process().Signal(SIGTERM);
  const auto status = service->process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// `ciconfig reload` run with the service's own environment does what SIGHUP does, through
// POST /reload on the operations listener.
TEST_F(Reload, ReloadCommandPullsAndPutsTheNewKeyInUse) {
  const int ops_port = FreePort();
  WriteFile(data / "hook-secret", "reload-secret-4f1d\n");
  const EnvChanges env = {{"PLUGIN_DEBUG", "true"},
                          {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                          {"APP_SERVE_HOOK_SECRET_FILE", data / "hook-secret"}};
  service = std::make_unique<Service>(data / "other-clone", remote.path(), key->url(), env);
  ASSERT_TRUE(service->WaitReady()) << service->process().out();
  ASSERT_EQ(Status(old_key), 200);
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  key->SetBody(new_key.PublicKeyPem());

  // Signed with another secret: refused, and nothing reloads.
  const RunResult refused =
      testing::Run({BinaryPath(), "reload", "--hook-secret", "another secret"},
                   {{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)},
                    {"APP_SERVE_HOOK_SECRET_FILE", std::nullopt}},
                   seconds(30));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(StripColours(refused.out)
                .find("error: POST http://127.0.0.1:" + std::to_string(ops_port) +
                      "/reload: the service answered 401: 401 unauthorized\n"),
            std::string::npos)
      << refused.out;

  // The service's own variables are all the command needs.
  const RunResult reloaded = testing::Run({BinaryPath(), "reload"}, env, seconds(30));
  EXPECT_EQ(reloaded.status, 0) << reloaded.out << reloaded.err;
  EXPECT_NE(StripColours(reloaded.out)
                .find("INFO  reload scheduled\n  └─ address: 127.0.0.1:" +
                      std::to_string(ops_port) + "\n"),
            std::string::npos)
      << reloaded.out;
  ASSERT_TRUE(service->process().WaitForOutput("public key has been reloaded", seconds(30)))
      << service->process().out();
  EXPECT_TRUE(WaitUntilServed(service->port(), new_key, "steps: [v1]")) << service->process().out();
  EXPECT_EQ(Status(old_key), 401);
  EXPECT_TRUE(WaitForMetric(
      ops_port, "ciconfig_refresh_cycles_total{trigger=\"signal\",outcome=\"updated\"}", "1"));
  EXPECT_EQ(Metric(ops_port, "ciconfig_reload_requests_total{outcome=\"accepted\"}"), "1");
  EXPECT_EQ(Metric(ops_port, "ciconfig_reload_requests_total{outcome=\"refused\"}"), "1");
  EXPECT_EQ(Metric(ops_port, "ciconfig_key_reloads_total{outcome=\"changed\"}"), "1");

  // A listener on every interface is reached on loopback.
  const RunResult wildcard = testing::Run(
      {BinaryPath(), "reload", "--ops-address", ":" + std::to_string(ops_port)}, env, seconds(30));
  EXPECT_EQ(wildcard.status, 0) << wildcard.out << wildcard.err;
  EXPECT_TRUE(WaitForMetric(ops_port, "ciconfig_reload_requests_total{outcome=\"accepted\"}", "2"));

  const std::string log = StripColours(service->process().out());
  EXPECT_NE(log.find("INFO  server received a reload request\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  reload refused\n  └─ reason: wrong credentials\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("reload-secret-4f1d"), std::string::npos) << log;
}

// Nothing listens, or the listener has no reload: the command says so and fails.
TEST(ReloadCommand, FailsWhenTheServiceCannotTakeIt) {
  const RunResult unset = testing::Run({BinaryPath(), "reload"},
                                       {{"APP_SERVE_OPS_ADDRESS", std::nullopt},
                                        {"APP_SERVE_HOOK_SECRET", "s"},
                                        {"APP_SERVE_HOOK_SECRET_FILE", std::nullopt}},
                                       seconds(30));
  EXPECT_EQ(unset.status, 1);
  EXPECT_NE(StripColours(unset.out).find(
                "error: the reload goes to the operations listener: set --ops-address"),
            std::string::npos)
      << unset.out;

  const RunResult unsigned_reload = testing::Run(
      {BinaryPath(), "reload", "--ops-address", "127.0.0.1:1"},
      {{"APP_SERVE_HOOK_SECRET", std::nullopt}, {"APP_SERVE_HOOK_SECRET_FILE", std::nullopt}},
      seconds(30));
  EXPECT_EQ(unsigned_reload.status, 1);
  EXPECT_NE(StripColours(unsigned_reload.out)
                .find("error: the reload is signed with the push hook's secret: set "
                      "--hook-secret-file or --hook-secret"),
            std::string::npos)
      << unsigned_reload.out;

  const int closed = FreePort();
  const RunResult unreachable =
      testing::Run({BinaryPath(), "reload", "--ops-address", "127.0.0.1:" + std::to_string(closed),
                    "--hook-secret", "s"},
                   {{"APP_SERVE_HOOK_SECRET_FILE", std::nullopt}}, seconds(30));
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(StripColours(unreachable.out)
                .find("error: POST http://127.0.0.1:" + std::to_string(closed) + "/reload: "),
            std::string::npos)
      << unreachable.out;

  // A service without a hook secret has no reload route.
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const int ops_port = FreePort();
  Service service(data / "clone", remote.path(), key.url(),
                  {{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  const RunResult no_route =
      testing::Run({BinaryPath(), "reload", "--ops-address",
                    "127.0.0.1:" + std::to_string(ops_port), "--hook-secret", "s"},
                   {{"APP_SERVE_HOOK_SECRET_FILE", std::nullopt}}, seconds(30));
  EXPECT_EQ(no_route.status, 1);
  EXPECT_NE(StripColours(no_route.out).find("/reload: the service answered 404: "),
            std::string::npos)
      << no_route.out;
}

// Replies that carry the new key and are still not the key endpoint's answer.
TEST_F(Reload, AReplyThatIsNotOnePublicKeyBlockWithStatus200KeepsTheKeyInUse) {
  const std::string pem = new_key.PublicKeyPem();
  auto reply = [](int status, const std::string& body, const std::string& fields = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + fields +
           "Connection: close\r\n\r\n" + body;
  };
  std::string relabelled = pem;
  for (size_t at; (at = relabelled.find("PUBLIC KEY")) != std::string::npos;) {
    relabelled.replace(at, 10, "ED25519 KEY");
  }
  const std::pair<std::string, std::string> cases[] = {
      {reply(500, pem), "Failed to get public key file unexpected status code 500"},
      {reply(302, "", "Location: http://localhost:1/api/signature/public-key\r\n"),
       "Failed to get public key file redirect to another origin (http://localhost:1) not "
       "followed: only " +
           key->url() + " is trusted"},
      {reply(200, relabelled),
       "Failed to parse public key file PEM label \"ED25519 KEY\" is not \"PUBLIC KEY\""},
      {reply(200, "key:\n" + pem), "Failed to parse public key file text before the PEM block"},
  };
  size_t reloads = 0;
  for (const auto& [raw, error] : cases) {
    SCOPED_TRACE(error);
    key->SetRawReply(raw);
    service->process().Signal(SIGHUP);
    ++reloads;
    std::string log;
    for (int i = 0; i < 600; ++i) {
      log = StripColours(service->process().out());
      size_t failed = 0;
      for (size_t at = log.find("failed to reload public key"); at != std::string::npos;
           at = log.find("failed to reload public key", at + 1)) {
        ++failed;
      }
      if (failed == reloads) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log.find("ERROR failed to reload public key, the key in use stays\n  └─ error: " +
                       error + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(Status(old_key), 200);
    EXPECT_EQ(Status(new_key), 401);
  }
  EXPECT_EQ(StripColours(service->process().out()).find("public key has been reloaded"),
            std::string::npos);
  EXPECT_TRUE(service->process().running());
}

// A request whose body has not all arrived keeps the stop sequence waiting for it.
class UnfinishedRequest {
 public:
  explicit UnfinishedRequest(int port) : fd_(ConnectLoopback(port)) {
    const std::string head =
        "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
    if (fd_ >= 0) send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~UnfinishedRequest() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

 private:
  int fd_;
};

TEST(Readiness, NotReadyDuringStartUpReadyAfterItAndNotReadyFromTheStopSignalOn) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem(), /*held=*/true);
  const int ops_port = FreePort();
  Service service(data.path() + "/clone", remote.path(), key.url(),
                  {{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)}});
  ASSERT_TRUE(key.WaitForRequest(seconds(30))) << service.process().out();

  // Start-up waits for the key: alive, but not ready.
  const auto starting = HttpRequest(ops_port, "GET", "/readyz");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->status, 503);
  EXPECT_EQ(starting->body,
            "starting: waiting for public key, workflow cache, configuration listener\n");
  const auto alive = HttpRequest(ops_port, "GET", "/healthz");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);

  key.Release();
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  std::optional<HttpReply> ready;
  for (int i = 0; i < 500 && !(ready && ready->status == 200); ++i) {
    ready = HttpRequest(ops_port, "GET", "/readyz");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok\n");
  const auto healthy = HttpRequest(ops_port, "GET", "/healthz");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);

  {
    UnfinishedRequest unfinished(service.port());
    ASSERT_TRUE(unfinished.connected());
    // Time for the server to take the request in; a connection still idle at the stop
    // signal would be closed at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    service.process().Signal(SIGTERM);
    ASSERT_TRUE(service.process().WaitForOutput("server received a stop signal", seconds(10)));
    const auto stopping = HttpRequest(ops_port, "GET", "/readyz");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, 503);
    EXPECT_EQ(stopping->body, "stopping\n");
  }
  const auto status = service.process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace ciconfig::testing
