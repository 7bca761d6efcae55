// The CI server's key: parsing PEM files made here with the openssl tool, and fetching them
// from a canned HTTP server on loopback, the way the service does at start-up. Only a reply of
// status 200 that is one PUBLIC KEY block, white space around it at most, is a key; redirects
// stay within the origin of the key endpoint's URL.
#include "endpoint/pubkey.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "git_servers.h"
#include "options.h"
#include "support.h"

namespace ciconfig::endpoint {
namespace {

using ciconfig::testing::CannedReply;
using ciconfig::testing::CannedServer;
using ciconfig::testing::Shell;
using ciconfig::testing::TempDir;

// Keys made once for all tests of this file.
struct Keys {
  std::string ed25519_pem;
  PublicKey ed25519_raw{};
  std::string ed25519_with_trailing_der_pem;
  std::string x25519_pem;
  std::string rsa_pem;
  std::string rsa_pkcs1_pem;
};

PublicKey DecodeRawKey(const std::string& base64) {
  PublicKey raw{};
  size_t size = 0;
  EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), base64.data(), base64.size(), "\n", &size,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(size, raw.size());
  return raw;
}

const Keys& TestKeys() {
  static const Keys keys = [] {
    TempDir dir;
    const std::string d = dir.path();
    Keys k;
    Shell("openssl genpkey -algorithm ed25519 -out " + d + "/ed.key");
    k.ed25519_pem = Shell("openssl pkey -in " + d + "/ed.key -pubout");
    k.ed25519_raw = DecodeRawKey(
        Shell("openssl pkey -in " + d + "/ed.key -pubout -outform DER | tail -c 32 | base64"));
    k.ed25519_with_trailing_der_pem =
        "-----BEGIN PUBLIC KEY-----\n" +
        Shell("{ openssl pkey -in " + d + "/ed.key -pubout -outform DER; printf 'xx'; } | base64") +
        "-----END PUBLIC KEY-----\n";
    Shell("openssl genpkey -algorithm x25519 -out " + d + "/x.key");
    k.x25519_pem = Shell("openssl pkey -in " + d + "/x.key -pubout");
    Shell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " + d + "/rsa.key");
    k.rsa_pem = Shell("openssl pkey -in " + d + "/rsa.key -pubout");
    k.rsa_pkcs1_pem = Shell("openssl rsa -in " + d + "/rsa.key -RSAPublicKey_out 2>/dev/null");
    return k;
  }();
  return keys;
}

std::string Relabel(std::string pem, const std::string& label) {
  for (size_t at = pem.find("PUBLIC KEY"); at != std::string::npos;
       at = pem.find("PUBLIC KEY", at + label.size())) {
    pem.replace(at, 10, label);
  }
  return pem;
}

// The test key when `error` is empty; otherwise that error text, or a text that begins with it
// and gives a reason after it.
void ExpectKeyOrError(const Result<PublicKey>& key, const std::string& error,
                      bool error_is_prefix) {
  if (error.empty()) {
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key.value(), TestKeys().ed25519_raw);
  } else if (error_is_prefix) {
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message().substr(0, error.size()), error);
    EXPECT_GT(key.error().message().size(), error.size()) << "the reason is missing";
  } else {
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), error);
  }
}

struct ParseCase {
  std::string name;
  std::string body;
  std::string error;  // "" when the Ed25519 test key is expected
  bool error_is_prefix = false;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Bodies name the keys made by TestKeys as {ed25519}, {ed25519-trailing}, {x25519}, {rsa} and
// {rsa-pkcs1}, so that keys are made only when a test runs.
std::string ExpandKeys(std::string body) {
  const Keys& k = TestKeys();
  const std::pair<std::string, std::string> keys[] = {
      {"{ed25519}", k.ed25519_pem},
      {"{ed25519-trailing}", k.ed25519_with_trailing_der_pem},
      {"{x25519}", k.x25519_pem},
      {"{rsa}", k.rsa_pem},
      {"{rsa-pkcs1}", k.rsa_pkcs1_pem},
      {"{odd-label}", Relabel(k.ed25519_pem, "WOODPECKER SIGNING KEY")},
      {"{private-label}", Relabel(k.ed25519_pem, "PRIVATE KEY")},
      {"{ed25519-no-newline}", k.ed25519_pem.substr(0, k.ed25519_pem.size() - 1)},
      {"{with-headers}", "-----BEGIN PUBLIC KEY-----\nComment: the CI server\n\n" +
                             k.ed25519_pem.substr(k.ed25519_pem.find('\n') + 1)}};
  for (const auto& [name, pem] : keys) {
    for (size_t at = body.find(name); at != std::string::npos; at = body.find(name)) {
      body.replace(at, name.size(), pem);
    }
  }
  return body;
}

const ParseCase kParseCases[] = {
    {"ed25519", "{ed25519}", ""},
    {"white_space_around_the_block", " \r\n\t\n{ed25519}\r\n \n\v\f", ""},
    {"without_the_final_line_feed", "{ed25519-no-newline}", ""},
    {"text_before_the_block", "Key of the CI server:\r\n{ed25519}",
     "Failed to parse public key file text before the PEM block"},
    {"text_after_the_block", "{ed25519}-- end --\n",
     "Failed to parse public key file text after the PEM block"},
    {"a_second_block_after_it", "{ed25519}{ed25519}",
     "Failed to parse public key file text after the PEM block"},
    {"unusual_label", "{odd-label}",
     "Failed to parse public key file PEM label \"WOODPECKER SIGNING KEY\" is not \"PUBLIC "
     "KEY\""},
    {"private_key_label", "{private-label}",
     "Failed to parse public key file PEM label \"PRIVATE KEY\" is not \"PUBLIC KEY\""},
    {"headers_in_the_block", "{with-headers}",
     "Failed to parse public key file PEM headers in the block"},
    {"ed25519_after_an_rsa_block", "{rsa}{ed25519}",
     "Failed to parse public key file text after the PEM block"},
    {"rsa_subject_public_key_info", "{rsa}", "failed to parse public key file"},
    {"x25519_key", "{x25519}", "failed to parse public key file"},
    {"rsa_pkcs1_is_not_a_subject_public_key_info", "{rsa-pkcs1}",
     "Failed to parse public key file ", true},
    {"block_of_garbage", "-----BEGIN PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END PUBLIC KEY-----\n",
     "Failed to parse public key file ", true},
    {"trailing_bytes_after_the_key", "{ed25519-trailing}", "Failed to parse public key file ",
     true},
    {"no_block", "this is not a key\n", "failed to parse public key file"},
    {"user_not_authorized_with_newline", "User not authorized\n",
     "failed to parse public key file"},
    {"html_page", "<html><body><h1>404 Not Found</h1></body></html>\n",
     "failed to parse public key file"},
    {"begin_line_without_end", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
     "failed to parse public key file"},
};

class ParsePubKeyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePubKeyTest, AcceptsOnlyOnePublicKeyBlockOfAnEd25519Key) {
  const ParseCase& c = GetParam();
  const Result<PublicKey> key = ParsePubKey(ExpandKeys(c.body));
  ExpectKeyOrError(key, c.error, c.error_is_prefix);
}

INSTANTIATE_TEST_SUITE_P(Keys, ParsePubKeyTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return info.param.name; });

// GetPubKey against the canned server: the URL is the option followed by the key path.
struct FetchCase {
  std::string name;
  std::string prefix;  // the option is the server's URL followed by this
  std::string error;   // "" when the Ed25519 test key is expected
  bool error_is_prefix = false;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class GetPubKeyTest : public ::testing::TestWithParam<FetchCase> {
 protected:
  static std::map<std::string, std::string> Replies() {
    const Keys& k = TestKeys();
    const std::string path = "/api/signature/public-key";
    return {
        {"/ok" + path, CannedReply(200, k.ed25519_pem, "Content-Type: text/plain\r\n")},
        {"/moved" + path, CannedReply(302, "", "Location: /ok" + path + "\r\n")},
        {"/moved-with-key" + path, CannedReply(302, k.ed25519_pem)},
        {"/error-with-key" + path, CannedReply(500, k.ed25519_pem)},
        {"/loop" + path, CannedReply(302, "", "Location: /loop" + path + "\r\n")},
        {"/ok/" + path, CannedReply(200, k.ed25519_pem)},
        {"/empty" + path, CannedReply(200, "")},
        {"/denied" + path, CannedReply(401, "User not authorized")},
        {"/denied-newline" + path, CannedReply(401, "User not authorized\n")},
        {"/missing" + path, CannedReply(404, "<html><body><h1>Not Found</h1></body></html>\n",
                                        "Content-Type: text/html\r\n")},
        {"/rsa" + path, CannedReply(200, k.rsa_pem)},
        {"/cut" + path, "HTTP/1.1 200 OK\r\nContent-Length: 400\r\nConnection: close\r\n\r\n" +
                            k.ed25519_pem.substr(0, 30)},
    };
  }
};

TEST_P(GetPubKeyTest, FetchesAndParsesOrFailsWithItsText) {
  const FetchCase& c = GetParam();
  CannedServer server(Replies());
  std::string url = c.prefix.starts_with("/") ? server.url() + c.prefix : c.prefix;
  if (c.prefix.find("{port}") != std::string::npos) {
    url.replace(c.prefix.find("{port}"), 6, std::to_string(server.port()));
  }
  const Result<PublicKey> key = GetPubKey(url);
  ExpectKeyOrError(key, c.error, c.error_is_prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, GetPubKeyTest,
    ::testing::Values(FetchCase{"key", "/ok", ""}, FetchCase{"redirect_followed", "/moved", ""},
                      FetchCase{"trailing_slash_kept", "/ok/", ""},
                      FetchCase{"redirect_loop", "/loop",
                                "Failed to get public key file more than 10 redirects"},
                      FetchCase{"key_with_a_redirect_status", "/moved-with-key",
                                "Failed to get public key file unexpected status code 302"},
                      FetchCase{"key_in_a_server_error", "/error-with-key",
                                "Failed to get public key file unexpected status code 500"},
                      FetchCase{"empty_body", "/empty", "failed to get public key file"},
                      FetchCase{"user_not_authorized", "/denied", "failed to get public key file"},
                      FetchCase{"user_not_authorized_with_newline", "/denied-newline",
                                "Failed to get public key file unexpected status code 401"},
                      FetchCase{"html_404", "/missing",
                                "Failed to get public key file unexpected status code 404"},
                      FetchCase{"rsa_key", "/rsa", "failed to parse public key file"},
                      FetchCase{"reply_cut_short", "/cut", "Failed to read public key file ", true},
                      FetchCase{"url_without_scheme", "127.0.0.1:{port}/ok",
                                "Failed to get public key file ", true},
                      FetchCase{"unsupported_scheme", "ftp://127.0.0.1:{port}/ok",
                                "Failed to get public key file ", true}),
    [](const auto& info) { return info.param.name; });

TEST(FetchPubKeyTest, ReturnsTheBodyOfAReplyWithStatus200Only) {
  const std::string page = "<html><body>gone</body></html>";
  CannedServer server(
      std::map<std::string, std::string>{{"/x/api/signature/public-key", CannedReply(410, page)},
                                         {"/y/api/signature/public-key", CannedReply(200, page)}});
  const Result<std::string> gone = FetchPubKey(server.url() + "/x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Failed to get public key file unexpected status code 410");
  const Result<std::string> body = FetchPubKey(server.url() + "/y");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body.value(), page);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/x/api/signature/public-key",
                                                        "/y/api/signature/public-key"}));
}

TEST(FetchPubKeyTest, FollowsRedirectsWithinTheOriginOnly) {
  const std::string path = "/api/signature/public-key";
  // Where the redirects that leave the origin point: it serves the key, and must never be
  // asked for it.
  CannedServer elsewhere(
      std::map<std::string, std::string>{{"/ok" + path, CannedReply(200, TestKeys().ed25519_pem)}});
  const std::string port = std::to_string(elsewhere.port());
  auto to = [&](const std::string& location) {
    return CannedReply(301, "", "Location: " + location + "\r\n");
  };
  CannedServer server(std::map<std::string, std::string>{
      {"/ok" + path, CannedReply(200, TestKeys().ed25519_pem)},
      {"/relative" + path, to("/ok" + path)},
      {"/other-port" + path, to("http://127.0.0.1:" + port + "/ok" + path)},
      {"/other-host" + path, to("http://localhost:" + port + "/ok" + path)},
      {"/other-scheme" + path, to("https://127.0.0.1:" + port + "/ok" + path)},
      {"/two-hops" + path, to("/relative" + path)},
      {"/then-away" + path, to("/other-port" + path)}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  for (const char* within : {"/relative", "/two-hops"}) {
    SCOPED_TRACE(within);
    ExpectKeyOrError(GetPubKey(server.url() + within), "", false);
  }
  const std::pair<const char*, std::string> away[] = {
      {"/other-port", "http://127.0.0.1:" + port},
      {"/other-host", "http://localhost:" + port},
      {"/other-scheme", "https://127.0.0.1:" + port},
      {"/then-away", "http://127.0.0.1:" + port},
  };
  for (const auto& [prefix, target] : away) {
    SCOPED_TRACE(prefix);
    ExpectKeyOrError(GetPubKey(server.url() + prefix),
                     "Failed to get public key file redirect to another origin (" + target +
                         ") not followed: only " + origin + " is trusted",
                     false);
  }
  EXPECT_TRUE(elsewhere.targets().empty());
}

TEST(FetchPubKeyTest, ConnectionRefusedIsAFetchError) {
  const int port = ciconfig::testing::FreePort();
  const Result<std::string> body = FetchPubKey("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().message().starts_with("Failed to get public key file "))
      << body.error().message();
}

// A key endpoint gone wrong: it answers every connection with a body that never ends, until
// the client hangs up.
class EndlessBody {
 public:
  EndlessBody() : listener_(ciconfig::testing::ListenOnLoopback()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string chunk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        while (!stop_ && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
          chunk.assign(16 * 1024, 'k');
        }
        close(fd);
      }
    });
  }
  ~EndlessBody() {
    stop_ = true;
    thread_.join();
    close(listener_.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

 private:
  const ciconfig::testing::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FetchPubKeyTest, FailsPastTheSizeOrTimeLimitLikeAnyFetch) {
  EndlessBody endless;
  CannedServer declared(std::map<std::string, std::string>{
      {"/api/signature/public-key", CannedReply(200, std::string(64 * 1024 + 1, 'k'))}});
  // Connections complete in the kernel's queue; nothing ever reads or answers them.
  const ciconfig::testing::LoopbackListener silent = ciconfig::testing::ListenOnLoopback();
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port);
  struct Case {
    std::string name;
    std::string url;
    KeyFetchLimits limits;
    std::string reason;  // what the error says after its prefix, in part
  };
  const Case cases[] = {
      {"body without end", endless.url(), {}, "exceeds 65536 bytes"},
      {"declared length over the limit", declared.url(), {}, "exceeds 65536 bytes"},
      {"silent server",
       silent_url,
       {.max_body_bytes = 1024, .timeout = std::chrono::milliseconds(300)},
       "imed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<PublicKey> key = GetPubKey(c.url, c.limits);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().message().starts_with("Failed to get public key file "))
        << key.error().message();
    EXPECT_NE(key.error().message().find(c.reason), std::string::npos) << key.error().message();
  }
  close(silent.fd);
}

// Sets or removes environment variables for one test and puts the old values back.
class EnvironmentGuard {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(FetchPubKeyTest, UsesUpperCaseProxyVariablesAndTheirExceptions) {
  // The canned server plays the proxy: it receives the absolute URL of a host that does not
  // resolve, so only a request through the proxy can succeed.
  const std::string url = "http://ciconfig-key.invalid";
  const std::string absolute = url + "/api/signature/public-key";
  CannedServer proxy(
      std::map<std::string, std::string>{{absolute, CannedReply(200, TestKeys().ed25519_pem)}});
  EnvironmentGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "HTTPS_PROXY"}) {
    env.Set(name, std::nullopt);
  }
  env.Set("HTTP_PROXY", proxy.url());

  const Result<std::string> through_proxy = FetchPubKey(url);
  ASSERT_TRUE(through_proxy.ok()) << through_proxy.error().message();
  EXPECT_EQ(through_proxy.value(), TestKeys().ed25519_pem);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{absolute});

  env.Set("NO_PROXY", "ciconfig-key.invalid");
  const Result<std::string> direct = FetchPubKey(url);
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().message().starts_with("Failed to get public key file "))
      << direct.error().message();
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(FetchPubKeyTest, TrustsTheRootsOfSslCertFileAndHidesAProxyPassword) {
  // An https key endpoint whose certificate a throwaway authority signed: trusted only
  // through SSL_CERT_FILE, as the mirror's requests are. The endpoint has no key route, so a
  // fetch that gets through fails on its 404.
  TempDir certs;
  const ciconfig::testing::TestCertificates tls(certs.path());
  TempDir root;
  ciconfig::testing::HttpGitServerOptions options;
  options.tls = &tls;
  const ciconfig::testing::HttpGitServer server(root.path(), options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  EnvironmentGuard env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env.Set(name, std::nullopt);
  }

  const Result<std::string> untrusted = FetchPubKey(url);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().message().starts_with("Failed to get public key file "))
      << untrusted.error().message();

  // Trusted, the endpoint is reached: its 404 is what the fetch fails on.
  env.Set("SSL_CERT_FILE", tls.ca);
  const Result<std::string> trusted = FetchPubKey(url);
  ASSERT_FALSE(trusted.ok());
  EXPECT_EQ(trusted.error().message(), "Failed to get public key file unexpected status code 404");

  // libcurl quotes a proxy URL that it cannot parse; its password is hidden there.
  env.Set("HTTPS_PROXY", "http://keyuser:s3cr3t-proxy-pw@[::1");
  const Result<std::string> proxied = FetchPubKey(url);
  ASSERT_FALSE(proxied.ok());
  EXPECT_NE(proxied.error().message().find("http://keyuser:REDACTED@[::1"), std::string::npos)
      << proxied.error().message();
  EXPECT_EQ(proxied.error().message().find("s3cr3t-proxy-pw"), std::string::npos)
      << proxied.error().message();
}

}  // namespace
}  // namespace ciconfig::endpoint
