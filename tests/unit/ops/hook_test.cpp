// The push hook in process: which credentials prove the secret, what each request is answered
// and whether it asks the refresh schedule for a cycle, and how the peer option is read.
// Signatures come from HMACs computed here (libsodium), one of them a published test vector.
#include "ops/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "ops/hook_relay.h"
#include "ops/metrics.h"
#include "ops/ops_listener.h"
#include "ops/secret_file.h"
#include "signer.h"
#include "support.h"
#include "workflows/cache.h"

namespace ciconfig::ops {
namespace {

using ciconfig::testing::HmacSha256Hex;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kSecret[] = "Jefe";
constexpr char kBody[] = "what do ya want for nothing?";
// HMAC-SHA256 of kBody with kSecret, RFC 4231 test case 2.
constexpr char kBodyMac[] = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

http::Request Hook(const Headers& headers, std::string body) {
  http::Request request;
  request.method = "POST";
  request.target = request.raw_path = request.path = "/hooks/push";
  for (const auto& [name, value] : headers) request.headers.Add(name, value);
  request.body = std::move(body);
  return request;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(HookCredentialsTest, EachHostsFormProvesTheSecretAndNothingElseDoes) {
  const std::string other = HmacSha256Hex("Jeff", kBody);
  struct Case {
    std::string name;
    Headers headers;
    HookCredentials expected;
  };
  const Case cases[] = {
      {"hub signature",
       {{"X-Hub-Signature-256", std::string("sha256=") + kBodyMac}},
       HookCredentials::kAuthentic},
      {"hub signature in upper-case hex",
       {{"X-Hub-Signature-256", "sha256=" + Upper(kBodyMac)}},
       HookCredentials::kAuthentic},
      {"hub signature without its scheme",
       {{"X-Hub-Signature-256", kBodyMac}},
       HookCredentials::kWrong},
      {"hub signature with another secret",
       {{"X-Hub-Signature-256", "sha256=" + other}},
       HookCredentials::kWrong},
      {"hub signature cut short",
       {{"X-Hub-Signature-256", "sha256=" + std::string(kBodyMac).substr(0, 62)}},
       HookCredentials::kWrong},
      {"hub signature twice",
       {{"X-Hub-Signature-256", std::string("sha256=") + kBodyMac},
        {"X-Hub-Signature-256", std::string("sha256=") + kBodyMac}},
       HookCredentials::kWrong},
      {"gitea signature", {{"X-Gitea-Signature", kBodyMac}}, HookCredentials::kAuthentic},
      {"gitea signature with a scheme",
       {{"X-Gitea-Signature", std::string("sha256=") + kBodyMac}},
       HookCredentials::kWrong},
      {"gitea signature with another secret",
       {{"X-Gitea-Signature", other}},
       HookCredentials::kWrong},
      {"gitlab token", {{"X-Gitlab-Token", kSecret}}, HookCredentials::kAuthentic},
      {"gitlab token of another secret", {{"X-Gitlab-Token", "Jeff"}}, HookCredentials::kWrong},
      {"gitlab token that begins like the secret",
       {{"X-Gitlab-Token", "Jefe "}},
       HookCredentials::kWrong},
      {"empty gitlab token", {{"X-Gitlab-Token", ""}}, HookCredentials::kWrong},
      // The first credential present decides; a right one behind a wrong one does not help.
      {"wrong hub signature before a right token",
       {{"X-Hub-Signature-256", "sha256=" + other}, {"X-Gitlab-Token", kSecret}},
       HookCredentials::kWrong},
      {"no credentials", {{"X-Hub-Signature", "sha1=0"}}, HookCredentials::kMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckHookCredentials(Hook(c.headers, kBody), kSecret), c.expected) << c.name;
  }
  // A signature holds for the body it was made for only.
  EXPECT_EQ(CheckHookCredentials(
                Hook({{"X-Hub-Signature-256", std::string("sha256=") + kBodyMac}}, "other body"),
                kSecret),
            HookCredentials::kWrong);
}

std::string Sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(PushHookTest, AnswersAndAsksForACycleByCredentialsSizeAndBranch) {
  struct Case {
    std::string name;
    std::string body;
    bool signed_with_secret;
    bool too_large;
    std::string followed;  // the branch the mirror follows; "" unknown
    int status;
    std::string outcome;  // the hook counter that counts it
  };
  const Case cases[] = {
      {"push to the followed branch", R"({"ref":"refs/heads/main"})", true, false, "main", 202,
       "accepted"},
      {"push to another branch", R"({"ref":"refs/heads/feature/x"})", true, false, "main", 202,
       "ignored"},
      {"push to a channel's branch", R"({"ref":"refs/heads/canary"})", true, false, "main", 202,
       "accepted"},
      {"push to a channel's branch named in full", R"({"ref":"refs/heads/next"})", true, false,
       "main", 202, "accepted"},
      {"push to a branch named like a channel's tag", R"({"ref":"refs/heads/v1.4.0"})", true, false,
       "main", 202, "accepted"},
      {"push while the followed branch is unknown", R"({"ref":"refs/heads/feature"})", true, false,
       "", 202, "accepted"},
      {"tag", R"({"ref":"refs/tags/v1"})", true, false, "main", 202, "accepted"},
      {"no ref", R"({"zen":"Keep it logically awesome."})", true, false, "main", 202, "accepted"},
      {"ref that is not text", R"({"ref":7})", true, false, "main", 202, "accepted"},
      {"not JSON", "payload=%7B%7D", true, false, "main", 202, "accepted"},
      {"wrong signature", R"({"ref":"refs/heads/main"})", false, false, "main", 401, "refused"},
      {"body beyond the limit", R"({"ref":"refs/heads/main"})", true, true, "main", 413, "refused"},
  };
  const testing::LogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workflows::Workflows workflows;
    auto metrics = std::make_shared<Metrics>(workflows);
    auto refresh = std::make_shared<RunSchedule>(RunSchedule::kNoPeriod, false);
    auto branch = std::make_shared<MirrorBranch>();
    // The refs of the channels in service, as channels.yaml spells them.
    branch->Set(c.followed, {"canary", "refs/heads/next", "v1.4.0",
                             "0123456789abcdef0123456789abcdef01234567"});
    const http::Handler hook =
        MakePushHook(HookSettings{kSecret, refresh, branch, nullptr, metrics});

    http::Request request = Hook(
        {{"X-Gitea-Signature", HmacSha256Hex(c.signed_with_secret ? kSecret : "Jeff", c.body)}},
        c.body);
    if (c.too_large) request.body_error = Error(Error::Code::kBodyTooLarge, "too large");
    const http::Response response = hook(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(refresh->state().pending, c.outcome == "accepted");
    EXPECT_EQ(Sample(metrics->Render(), "ciconfig_hooks_total{outcome=\"" + c.outcome + "\"}"),
              "1");
  }
}

TEST(HookPeersTest, ReadsANameOrAListAndNamesTheFault) {
  const Result<std::vector<PeerAddress>> name = ParsePeers("ciconfig-ops.ci.svc:9100");
  ASSERT_TRUE(name.ok()) << name.error().message();
  ASSERT_EQ(name.value().size(), 1u);
  EXPECT_EQ(name.value()[0].host, "ciconfig-ops.ci.svc");
  EXPECT_EQ(name.value()[0].port, 9100);

  const Result<std::vector<PeerAddress>> list = ParsePeers("127.0.0.2:1,[::1]:65535,a:2");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list.value().size(), 3u);
  EXPECT_EQ(list.value()[1].host, "::1");
  EXPECT_EQ(list.value()[1].port, 65535);
  EXPECT_EQ(list.value()[2].host, "a");

  const std::pair<std::string, std::string> faults[] = {
      {"", "hook peer : missing port"},
      {"host", "hook peer host: missing port"},
      {"host:", "hook peer host:: invalid port"},
      {"host:0", "hook peer host:0: invalid port"},
      {"host:65536", "hook peer host:65536: invalid port"},
      {"host:9x", "hook peer host:9x: invalid port"},
      {":9100", "hook peer :9100: missing host"},
      {"::1:9100", "hook peer ::1:9100: an IPv6 address needs brackets"},
      {"[::1:9100", "hook peer [::1:9100: unbalanced brackets"},
      {"a:1,,b:2", "hook peer : missing port"},
      {"a:1,", "hook peer : missing port"},
  };
  for (const auto& [text, error] : faults) {
    const Result<std::vector<PeerAddress>> parsed = ParsePeers(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().message(), error) << text;
  }
}

TEST(OpsSettingsTest, ReadsAddressSecretAndPeersAndRefusesWhatContradicts) {
  testing::TempDir dir;
  testing::WriteFile(dir / "secret", "s3cret\n");
  testing::WriteFile(dir / "secret-crlf", "s3cret\r\n");
  testing::WriteFile(dir / "empty", "\n");
  auto options = [](std::string ops, std::string metrics, std::string secret, std::string file,
                    std::string peers) {
    ServeOptions o;
    o.OpsAddress = std::move(ops);
    o.MetricsAddress = std::move(metrics);
    o.HookSecret = std::move(secret);
    o.HookSecretFile = std::move(file);
    o.HookPeers = std::move(peers);
    return o;
  };
  struct Case {
    std::string name;
    ServeOptions options;
    std::string address;
    std::string secret;
    std::string error;  // "" when the settings are accepted
  };
  const Case cases[] = {
      {"nothing set", options("", "", "", "", ""), "", "", ""},
      {"former name", options("", "b:2", "", "", ""), "b:2", "", ""},
      {"both names alike", options("a:1", "a:1", "", "", ""), "a:1", "", ""},
      {"both names apart", options("a:1", "b:2", "", "", ""), "", "",
       "--ops-address and its former name --metrics-address give different addresses"},
      {"secret", options("a:1", "", "s", "", "a:1,b:1"), "a:1", "s", ""},
      {"secret file", options("a:1", "", "", dir / "secret", ""), "a:1", "s3cret", ""},
      {"secret file with CRLF", options("a:1", "", "", dir / "secret-crlf", ""), "a:1", "s3cret",
       ""},
      {"secret twice", options("a:1", "", "s", dir / "secret", ""), "", "",
       "the hook secret is given twice: set either --hook-secret or --hook-secret-file"},
      {"empty secret file", options("a:1", "", "", dir / "empty", ""), "", "",
       "hook secret file " + dir / "empty" + " is empty"},
      {"missing secret file", options("a:1", "", "", dir / "none", ""), "", "",
       "open " + dir / "none" + ": no such file or directory"},
      {"secret without listener", options("", "", "s", "", ""), "", "",
       "the push hook needs the operations listener: set --ops-address"},
      {"peers without secret", options("a:1", "", "", "", "b:1"), "", "",
       "--hook-peers needs the push hook: set a hook secret"},
      {"peers unreadable", options("a:1", "", "s", "", "b"), "", "", "hook peer b: missing port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<OpsSettings> read = ReadOpsSettings(c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value().address, c.address);
    EXPECT_EQ(read.value().hook_secret, c.secret);
  }
}

// A name without a slash is a credential when the service manager passes credentials; a name
// with one is a path, relative or not.
TEST(HookSecretTest, ANameWithoutASlashIsReadFromTheCredentialsDirectory) {
  EXPECT_EQ(SecretFilePath("hook-secret", "/run/credentials/ciconfig.service"),
            "/run/credentials/ciconfig.service/hook-secret");
  EXPECT_EQ(SecretFilePath("hook-secret", "/run/credentials/x/"), "/run/credentials/x/hook-secret");
  EXPECT_EQ(SecretFilePath("hook-secret", ""), "hook-secret");
  EXPECT_EQ(SecretFilePath("./hook-secret", "/run/credentials/x"), "./hook-secret");
  EXPECT_EQ(SecretFilePath("secrets/hook", "/run/credentials/x"), "secrets/hook");
  EXPECT_EQ(SecretFilePath("/etc/ciconfig/hook-secret", "/run/credentials/x"),
            "/etc/ciconfig/hook-secret");

  testing::TempDir credentials;
  testing::WriteFile(credentials / "hook-secret", "from-the-manager\n");
  testing::WriteFile(credentials / "blank", "");
  Result<std::string> read = ReadHookSecret("", "hook-secret", credentials.path());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), "from-the-manager");
  read = ReadHookSecret("", credentials / "hook-secret", "/nonexistent");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), "from-the-manager");
  // The manager's empty default of a credential whose file is missing: an error, never a
  // hook that accepts an empty secret.
  read = ReadHookSecret("", "blank", credentials.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "hook secret file " + credentials / "blank" + " is empty");
  read = ReadHookSecret("", "missing", credentials.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            "open " + credentials / "missing" + ": no such file or directory");
  // Given directly, the secret needs no file.
  read = ReadHookSecret("direct", "", credentials.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), "direct");
}

}  // namespace
}  // namespace ciconfig::ops
