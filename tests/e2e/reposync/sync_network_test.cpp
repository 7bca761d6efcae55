// Synchronisation over the network transports, against real servers on loopback: git
// daemon, smart HTTP (sync_http_test has the rest of HTTP), and sshd with an agent key.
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
#include "remote_sync_fixture.h"
#include "reposync/reposync.h"
#include "reposync/socket_stream.h"
#include "scoped_env.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using reposync::SyncRepository;
using ::testing::HasSubstr;

// The servers of this suite; each test gets repositories of its own.
struct Servers {
  TempDir root;
  GitDaemon daemon{root.path()};
  HttpGitServer http{root.path(), {.user = "ci", .password = "s3cret", .tls = nullptr}};
  SshServer ssh;
  int next_repo = 0;
};

class NetworkSyncTest : public RemoteSyncFixture<Servers> {};

TEST_F(NetworkSyncTest, GitDaemonFirstPullNothingNewThenNewCommit) {
  const std::string url = servers->daemon.Url(name_);
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
  log_.Clear();
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.Lines().back(), "INFO already up-to-date");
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
    EXPECT_EQ(log_.Lines().back(), "INFO already up-to-date");
  }
}

TEST_F(NetworkSyncTest, SilentPeerEndsThePullInsteadOfHangingIt) {
  // A listener that never accepts: the kernel completes the connection, nobody answers.
  const LoopbackListener listener = ListenOnLoopback(4);
  ASSERT_GE(listener.fd, 0);
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);

  reposync::SetSocketTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(300));
  // SSH reads the socket itself; the stream's watchdog ends its wait.
  ScopedEnv env({{"SSH_AUTH_SOCK", servers->ssh.agent_socket()},
                 {"SSH_KNOWN_HOSTS", servers->ssh.WriteKnownHosts(tmp_ / "known_hosts")}});
  for (const std::string scheme : {"git", "http", "ssh"}) {
    SCOPED_TRACE(scheme);
    log_.Clear();
    Error error = SyncRepository(tmp_ / scheme, scheme + "://" + address + "/r.git");
    EXPECT_EQ(error.message(), "failed to read from 127.0.0.1: no data within 300 milliseconds");
    EXPECT_EQ(error.code(), Error::Code::kPullUnreachable);
    EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
  }
  reposync::SetSocketTimeouts(std::chrono::seconds(30), std::chrono::seconds(120));
  close(listener.fd);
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
    // Each is a matter of credentials or of the server's identity.
    EXPECT_EQ(error.code(), Error::Code::kPullAuthentication);
    EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
  }
}

}  // namespace
}  // namespace ciconfig::testing
