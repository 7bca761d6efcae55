// Synchronisation over the network transports, against real servers on loopback: git
// daemon, smart HTTP with Basic authentication and through a proxy, HTTPS with a private
// certificate authority, and sshd with an agent key.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/reposync.h"
#include "reposync/socket_stream.h"
#include "scoped_env.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using reposync::SyncRepository;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One set of servers for the whole program; each test gets repositories of its own.
struct Servers {
  TempDir root;
  TempDir certs_dir;
  TestCertificates certs{certs_dir.path()};
  GitDaemon daemon{root.path()};
  HttpGitServer http{root.path(), {.user = "ci", .password = "s3cret", .tls = nullptr}};
  HttpGitServer proxy{root.path()};
  HttpGitServer https{root.path(), {.user = "", .password = "", .tls = &certs}};
  SshServer ssh;
  int next_repo = 0;
};
Servers* servers = nullptr;

class NetworkSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers = new Servers(); }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }
  void SetUp() override {
    name_ = "repo" + std::to_string(servers->next_repo++) + ".git";
    upstream_ = std::make_unique<UpstreamRepo>(servers->root.path(), name_);
    upstream_->Commit({{"workflows/lib/push/build.yaml", "build\n"}});
  }
  std::string Data() const { return tmp_ / "data"; }

  TempDir tmp_;
  std::string name_;
  std::unique_ptr<UpstreamRepo> upstream_;
  LogCapture log_;
};

TEST_F(NetworkSyncTest, GitDaemonFirstPullNothingNewThenNewCommit) {
  const std::string url = servers->daemon.Url(name_);
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
  log_.Clear();
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.lines().back(), "INFO already up-to-date");
  upstream_->Commit({{"workflows/lib/push/build.yaml", "build 2\n"}});
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build 2\n");
}

// Bytes that no compression shrinks, so that a pack of them is as large as they are.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Packs of several mebibytes arrive in many packets that are gathered into larger blocks
// before indexing; a first pack and a later one that builds on it must both arrive whole.
TEST_F(NetworkSyncTest, LargePacksArriveWhole) {
  const std::string big = RandomBytes(3'500'000, 1);
  const std::string small = RandomBytes(300'000, 2);
  const std::string added = RandomBytes(1'700'000, 3);
  upstream_->Commit({{"workflows/lib/push/big.bin", big}, {"workflows/lib/push/small.bin", small}});
  const std::vector<std::string> urls = {servers->daemon.Url(name_),
                                         servers->http.Url(name_, "ci:s3cret")};
  // Compared as booleans: a failure would otherwise print megabytes.
  auto holds = [](const std::string& path, const std::string& bytes) {
    return ReadFile(path) == bytes;
  };
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const std::string data = tmp_ / std::to_string(i);
    Error error = SyncRepository(data, urls[i]);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(holds(data + "/workflows/lib/push/big.bin", big));
    EXPECT_TRUE(holds(data + "/workflows/lib/push/small.bin", small));
    Git("-C " + data + " fsck --full --strict --no-dangling");
  }

  const std::string head = upstream_->Commit(
      {{"workflows/lib/push/big.bin", big + "tail\n"}, {"workflows/lib/tag/added.bin", added}});
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const std::string data = tmp_ / std::to_string(i);
    Error error = SyncRepository(data, urls[i]);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(holds(data + "/workflows/lib/push/big.bin", big + "tail\n"));
    EXPECT_TRUE(holds(data + "/workflows/lib/tag/added.bin", added));
    EXPECT_EQ(Git("-C " + data + " rev-parse HEAD"), head);
    Git("-C " + data + " fsck --full --strict --no-dangling");
    log_.Clear();
    ASSERT_FALSE(SyncRepository(data, urls[i]));
    EXPECT_EQ(log_.lines().back(), "INFO already up-to-date");
  }
}

TEST_F(NetworkSyncTest, HttpPasswordIsSentButNeverStoredOrLogged) {
  const std::string url = servers->http.Url(name_, "ci:s3cret");
  const std::string shown = servers->http.Url(name_, "ci:REDACTED");
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.lines().front(),
            "INFO sync local workflows with remote data_dir=" + Data() + " remote=" + shown);
  EXPECT_EQ(log_.lines().back(), "INFO pull from remote url=" + shown);
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
  EXPECT_EQ(Git("-C " + Data() + " config --get remote.origin.url"),
            servers->http.Url(name_, "ci"));
  EXPECT_THAT(ReadFile(Data() + "/.git/config"), Not(HasSubstr("s3cret")));
  // "ci:s3cret" in Basic form.
  EXPECT_THAT(servers->http.RequestLog(), HasSubstr("auth=Basic Y2k6czNjcmV0"));

  // A later run authenticates again from the option.
  log_.Clear();
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.lines().back(), "INFO already up-to-date");

  // Without the password, or with a wrong one, the server's 401 ends the pull.
  const std::string refs = servers->http.Url(name_, "ci") + "/info/refs?service=git-upload-pack";
  for (const std::string& option :
       {servers->http.Url(name_, "ci"), servers->http.Url(name_, "ci:wrong")}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(SyncRepository(Data(), option).message(),
              "authentication required: unexpected requesting \"" + refs + "\" status code: 401");
  }
}

TEST_F(NetworkSyncTest, HttpPasswordOfAnOlderCloneStillWorks) {
  ASSERT_FALSE(SyncRepository(Data(), servers->http.Url(name_, "ci:s3cret")));
  Git("-C " + Data() + " remote set-url origin " + servers->http.Url(name_, "ci:s3cret"));
  upstream_->Commit({{"workflows/lib/push/build.yaml", "build 2\n"}});
  ASSERT_FALSE(SyncRepository(Data(), servers->http.Url(name_)));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build 2\n");
}

TEST_F(NetworkSyncTest, HttpStatusErrors) {
  struct Case {
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {{401, "authentication required: "},
                                   {403, "authorization failed: "},
                                   {404, "repository not found: "},
                                   {500, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string data = tmp_ / ("data" + std::to_string(c.status));
    log_.Clear();
    EXPECT_EQ(SyncRepository(data, servers->http.StatusUrl(c.status)).message(),
              c.prefix + "unexpected requesting \"" + servers->http.StatusUrl(c.status) +
                  "/info/refs?service=git-upload-pack\" status code: " + std::to_string(c.status));
    EXPECT_EQ(log_.lines().back(), "ERROR failed pull");
  }
}

TEST_F(NetworkSyncTest, HttpsGoesThroughTheProxyFromTheEnvironment) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(servers->proxy.port());
  const std::string url = servers->https.Url(name_);
  for (const std::string variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    EnvChanges env = {{"SSL_CERT_FILE", servers->certs.ca},
                      {"HTTPS_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt}};
    env[variable] = proxy;
    RunResult run = testing::Run({BinaryPath(), "sync", "-d", tmp_ / variable, "-r", url}, env);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(ReadFile(tmp_ / (variable + "/workflows/lib/push/build.yaml")), "build\n");
  }
  const std::string tunnel = "CONNECT localhost:" + std::to_string(servers->https.port());
  const std::string log = servers->proxy.RequestLog();
  size_t tunnels = 0;
  for (size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1)) {
    ++tunnels;
  }
  EXPECT_GE(tunnels, 2u) << log;  // one tunnel per variable at least

  // NO_PROXY sends the request straight to the server, past a proxy that is not there.
  RunResult direct =
      testing::Run({BinaryPath(), "sync", "-d", tmp_ / "direct", "-r", url},
                   {{"SSL_CERT_FILE", servers->certs.ca},
                    {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(FreePort())},
                    {"NO_PROXY", "localhost"}});
  EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
}

TEST_F(NetworkSyncTest, HttpsTrustsAPrivateAuthorityOnlyThroughSslCertFile) {
  const std::string url = servers->https.Url(name_);
  RunResult refused = testing::Run({BinaryPath(), "sync", "-d", tmp_ / "refused", "-r", url},
                                   {{"SSL_CERT_FILE", std::nullopt}});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("failed pull"));
  EXPECT_THAT(refused.out, HasSubstr("certificate"));

  RunResult trusted = testing::Run({BinaryPath(), "sync", "-d", tmp_ / "trusted", "-r", url},
                                   {{"SSL_CERT_FILE", servers->certs.ca}});
  EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
  EXPECT_EQ(ReadFile(tmp_ / "trusted/workflows/lib/push/build.yaml"), "build\n");
}

TEST_F(NetworkSyncTest, SilentPeerEndsThePullInsteadOfHangingIt) {
  // A listener that never accepts: the kernel completes the connection, nobody answers.
  const LoopbackListener listener = ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  const std::string url = "git://127.0.0.1:" + std::to_string(listener.port) + "/r.git";

  reposync::SetSocketTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(300));
  Error error = SyncRepository(Data(), url);
  reposync::SetSocketTimeouts(std::chrono::seconds(30), std::chrono::seconds(120));
  close(listener.fd);
  EXPECT_EQ(error.message(), "failed to read from 127.0.0.1: no data within 300 milliseconds");
  EXPECT_EQ(log_.lines().back(), "ERROR failed pull");
}

class SshSyncTest : public NetworkSyncTest {
 protected:
  std::string SshUrl() const {
    return "ssh://root@127.0.0.1:" + std::to_string(servers->ssh.port()) + upstream_->path();
  }
};

TEST_F(SshSyncTest, PullsWithAgentKeyAndKnownHosts) {
  ScopedEnv env({{"SSH_AUTH_SOCK", servers->ssh.agent_socket()},
                 {"SSH_KNOWN_HOSTS", servers->ssh.WriteKnownHosts(tmp_ / "known_hosts")}});
  ASSERT_FALSE(SyncRepository(Data(), SshUrl()));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
  upstream_->Commit({{"workflows/lib/push/build.yaml", "build 2\n"}});
  ASSERT_FALSE(SyncRepository(Data(), SshUrl()));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build 2\n");
}

TEST_F(SshSyncTest, ShortFormWithHostAliasFromSshConfigAndHashedKnownHosts) {
  TempDir home;
  MakeDirs(home / ".ssh");
  WriteFile(home / ".ssh/config", "Host workflows-mirror\n  Hostname 127.0.0.1\n  Port " +
                                      std::to_string(servers->ssh.port()) + "\n");
  servers->ssh.WriteKnownHosts(home / ".ssh/known_hosts", /*hashed=*/true);
  ScopedEnv env({{"HOME", home.path()},
                 {"SSH_AUTH_SOCK", servers->ssh.agent_socket()},
                 {"SSH_KNOWN_HOSTS", std::nullopt}});
  ASSERT_FALSE(SyncRepository(Data(), "root@workflows-mirror:" + upstream_->path()));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
}

TEST_F(SshSyncTest, FailuresBeforeAndDuringTheHandshake) {
  const std::string known = servers->ssh.WriteKnownHosts(tmp_ / "known_hosts");
  const std::string wrong = servers->ssh.WriteWrongKnownHosts(tmp_ / "wrong_hosts");
  const std::string agent = servers->ssh.agent_socket();
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"empty SSH_AUTH_SOCK",
       {{"SSH_AUTH_SOCK", ""}, {"SSH_KNOWN_HOSTS", known}},
       "error creating SSH agent: SSH agent requested but SSH_AUTH_SOCK not-specified",
       true},
      {"unreachable agent",
       {{"SSH_AUTH_SOCK", tmp_ / "gone.sock"}, {"SSH_KNOWN_HOSTS", known}},
       "error creating SSH agent: error connecting to SSH_AUTH_SOCK: connect " +
           (tmp_ / "gone.sock") + ": No such file or directory",
       true},
      {"no known_hosts file",
       {{"SSH_AUTH_SOCK", agent}, {"SSH_KNOWN_HOSTS", tmp_ / "absent"}},
       "unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable",
       true},
      {"wrong host key",
       {{"SSH_AUTH_SOCK", agent}, {"SSH_KNOWN_HOSTS", wrong}},
       "host key verification failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    log_.Clear();
    Error error = SyncRepository(tmp_ / ("data-" + std::to_string(&c - cases.data())), SshUrl());
    if (c.exact) {
      EXPECT_EQ(error.message(), c.error);
    } else {
      EXPECT_THAT(error.message(), HasSubstr(c.error));
    }
    EXPECT_EQ(log_.lines().back(), "ERROR failed pull");
  }
}

}  // namespace
}  // namespace ciconfig::testing
