// Client-side SSH settings: OpenSSH configuration lookup and known-hosts verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "reposync/known_hosts.h"
#include "reposync/ssh_config.h"
#include "support.h"

namespace ciconfig::reposync {
namespace {

using ciconfig::testing::Shell;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;

TEST(SshConfigTest, FirstMatchingValueWins) {
  TempDir tmp;
  // An Include at the top applies to every host; inside a Host block only to that host.
  WriteFile(tmp / "user", "Include " + (tmp / "included") + R"(
Host *.internal !bastion.internal
  Hostname %h.example.net
Host mirror
  HostName 127.0.0.1
  Port 2222
Host bastion.internal
  Port 2200
Include )" + (tmp / "conditional") +
                              R"(
)");
  WriteFile(tmp / "conditional", "Hostname only-bastion.example\n");
  WriteFile(tmp / "included", "Host late\n  Hostname late.example\n");
  WriteFile(tmp / "system", "Host *\n  Port 22022\n  Hostname ignored.example\n");
  const std::vector<std::string> files = {tmp / "user", tmp / "missing", tmp / "system"};

  struct Case {
    std::string host;
    std::optional<std::string> hostname;
    std::optional<int> port;
  };
  const std::vector<Case> cases = {
      {"mirror", "127.0.0.1", 2222},
      {"git.internal", "git.internal.example.net", 22022},
      {"bastion.internal", "only-bastion.example", 2200},  // negated in the wildcard block
      {"late", "late.example", 22022},
      {"other", "ignored.example", 22022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SshHostSettings settings = LookupSshConfig(c.host, files);
    EXPECT_EQ(settings.hostname, c.hostname);
    EXPECT_EQ(settings.port, c.port);
  }
  EXPECT_FALSE(LookupSshConfig("mirror", {tmp / "missing"}).hostname.has_value());
}

TEST(SshConfigTest, AgentSocketChecks) {
  TempDir tmp;
  const char* saved = std::getenv("SSH_AUTH_SOCK");
  const std::string restore = saved ? saved : "";
  setenv("SSH_AUTH_SOCK", "", 1);
  EXPECT_EQ(CheckSshAgent().message(),
            "error creating SSH agent: SSH agent requested but SSH_AUTH_SOCK not-specified");
  setenv("SSH_AUTH_SOCK", (tmp / "none.sock").c_str(), 1);
  EXPECT_EQ(CheckSshAgent().message(),
            "error creating SSH agent: error connecting to SSH_AUTH_SOCK: connect " +
                (tmp / "none.sock") + ": No such file or directory");
  if (saved) {
    setenv("SSH_AUTH_SOCK", restore.c_str(), 1);
  } else {
    unsetenv("SSH_AUTH_SOCK");
  }
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("ssh-keygen -q -t ed25519 -N '' -f " + (tmp_ / "a") +
          " && ssh-keygen -q -t ed25519 -N '' -f " + (tmp_ / "b"));
    key_a_ = Field(ciconfig::testing::ReadFile(tmp_ / "a.pub"), 1);
    key_b_ = Field(ciconfig::testing::ReadFile(tmp_ / "b.pub"), 1);
    blob_a_ = Decode(key_a_);
  }
  static std::string Field(const std::string& line, int n) {
    std::istringstream in(line);
    std::string field;
    for (int i = 0; i <= n; ++i) in >> field;
    return field;
  }
  std::string Decode(const std::string& b64) {
    WriteFile(tmp_ / "b64", b64 + "\n");
    return Shell("base64 -d " + (tmp_ / "b64"));
  }
  std::string Line(const std::string& hosts, const std::string& key) {
    return hosts + " ssh-ed25519 " + key + "\n";
  }
  TempDir tmp_;
  std::string key_a_, key_b_, blob_a_;
};

TEST_F(KnownHostsTest, JudgesTheServerKey) {
  struct Case {
    std::string file;
    std::string host;
    int port;
    HostKeyVerdict verdict;
  };
  const std::vector<Case> cases = {
      {Line("git.example,10.0.0.1", key_a_), "git.example", 22, HostKeyVerdict::kKnown},
      {Line("git.example", key_a_), "git.example", 2222, HostKeyVerdict::kUnknown},
      {Line("[git.example]:2222", key_a_), "git.example", 2222, HostKeyVerdict::kKnown},
      {Line("*.example,!bad.example", key_a_), "git.example", 22, HostKeyVerdict::kKnown},
      {Line("*.example,!bad.example", key_a_), "bad.example", 22, HostKeyVerdict::kUnknown},
      {Line("git.example", key_b_), "git.example", 22, HostKeyVerdict::kMismatch},
      {Line("git.example", key_b_) + Line("git.example", key_a_), "git.example", 22,
       HostKeyVerdict::kKnown},
      {"# comment\n\n" + Line("other", key_a_), "git.example", 22, HostKeyVerdict::kUnknown},
      {Line("@revoked *", key_a_) + Line("git.example", key_a_), "git.example", 22,
       HostKeyVerdict::kRevoked},
      {Line("@cert-authority *", key_a_), "git.example", 22, HostKeyVerdict::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(tmp_ / "known_hosts", c.file);
    EXPECT_EQ(CheckHostKey({tmp_ / "known_hosts"}, c.host, c.port, blob_a_), c.verdict);
  }
}

TEST_F(KnownHostsTest, MatchesHashedEntriesFromSshKeygen) {
  WriteFile(tmp_ / "hashed", Line("git.example", key_a_) + Line("[127.0.0.1]:2222", key_a_));
  Shell("ssh-keygen -q -H -f " + (tmp_ / "hashed") + " >/dev/null 2>&1");
  ASSERT_EQ(ciconfig::testing::ReadFile(tmp_ / "hashed").rfind("|1|", 0), 0u);
  WriteFile(tmp_ / "plain", "");
  const std::vector<std::string> files = {tmp_ / "plain", tmp_ / "hashed"};
  EXPECT_EQ(CheckHostKey(files, "git.example", 22, blob_a_), HostKeyVerdict::kKnown);
  EXPECT_EQ(CheckHostKey(files, "127.0.0.1", 2222, blob_a_), HostKeyVerdict::kKnown);
  EXPECT_EQ(CheckHostKey(files, "127.0.0.1", 22, blob_a_), HostKeyVerdict::kUnknown);
  EXPECT_EQ(CheckHostKey(files, "git.example", 22, Decode(key_b_)), HostKeyVerdict::kMismatch);
}

TEST_F(KnownHostsTest, FilesComeFromTheEnvironmentOrTheDefaults) {
  WriteFile(tmp_ / "one", "");
  const char* saved = std::getenv("SSH_KNOWN_HOSTS");
  const std::string restore = saved ? saved : "";
  setenv("SSH_KNOWN_HOSTS", ((tmp_ / "missing") + ":" + (tmp_ / "one")).c_str(), 1);
  Result<std::vector<std::string>> files = KnownHostsFiles();
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value(), std::vector<std::string>{tmp_ / "one"});
  setenv("SSH_KNOWN_HOSTS", (tmp_ / "missing").c_str(), 1);
  EXPECT_EQ(KnownHostsFiles().error().message(),
            "unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable");
  if (saved) {
    setenv("SSH_KNOWN_HOSTS", restore.c_str(), 1);
  } else {
    unsetenv("SSH_KNOWN_HOSTS");
  }
}

}  // namespace
}  // namespace ciconfig::reposync
