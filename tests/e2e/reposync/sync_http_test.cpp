// Synchronisation over HTTP(S) against git http-backend behind the test HTTP server on
// loopback: Basic authentication, the texts of error statuses with the server's explanation,
// redirects, forward and CONNECT proxies from the environment (with and without proxy
// credentials), and trust in a private certificate authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "git_servers.h"
#include "remote_sync_fixture.h"
#include "reposync/reposync.h"
#include "scoped_env.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using reposync::SyncRepository;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAdvertisement = "/info/refs?service=git-upload-pack";

// The servers of this suite; each test gets repositories of its own.
struct HttpServers {
  TempDir root;
  TempDir certs_dir;
  TestCertificates certs{certs_dir.path()};
  HttpGitServer http{root.path(), {.user = "ci", .password = "s3cret", .tls = nullptr}};
  HttpGitServer other{root.path()};
  HttpGitServer proxy{root.path()};
  HttpGitServer guarded_proxy{root.path(),
                              {.user = "",
                               .password = "",
                               .tls = nullptr,
                               .proxy_user = "pu",
                               .proxy_password = "proxy-s3cret"}};
  HttpGitServer https{root.path(), {.user = "", .password = "", .tls = &certs}};
  int next_repo = 0;
};

std::string Address(const HttpGitServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// The body of the test server's /sized/ route, cut to `size` bytes.
std::string SizedBody(size_t size) {
  std::string body;
  char line[64];
  for (int i = 0; body.size() < size; ++i) {
    std::snprintf(line, sizeof line, "line %06d of a long error page\n", i);
    body += line;
  }
  return body.substr(0, size);
}

class HttpSyncTest : public RemoteSyncFixture<HttpServers> {
 protected:
  // A fresh data directory for each case of a table.
  std::string CaseData() { return tmp_ / ("case" + std::to_string(cases_++)); }
  // The repository behind a host name that resolves nowhere: only a proxy reaches it.
  std::string FarUrl() const { return "http://git.invalid/git/" + name_; }

  // Proxy and trust settings of the machine running the tests do not apply.
  ScopedEnv clean_env_{{{"HTTP_PROXY", std::nullopt},
                        {"http_proxy", std::nullopt},
                        {"HTTPS_PROXY", std::nullopt},
                        {"https_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt},
                        {"no_proxy", std::nullopt},
                        {"SSL_CERT_FILE", std::nullopt},
                        {"SSL_CERT_DIR", std::nullopt}}};
  int cases_ = 0;
};

TEST_F(HttpSyncTest, PasswordIsSentButNeverStoredOrLogged) {
  const std::string url = servers->http.Url(name_, "ci:s3cret");
  const std::string shown = servers->http.Url(name_, "ci:REDACTED");
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.Lines().front(),
            "INFO sync local workflows with remote data_dir=" + Data() + " remote=" + shown);
  EXPECT_EQ(log_.Lines().back(), "INFO pull from remote url=" + shown);
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build\n");
  EXPECT_EQ(Git("-C " + Data() + " config --get remote.origin.url"),
            servers->http.Url(name_, "ci"));
  EXPECT_THAT(ReadFile(Data() + "/.git/config"), Not(HasSubstr("s3cret")));
  // "ci:s3cret" in Basic form, on the advertisement and on the upload-pack request.
  const std::string log = servers->http.RequestLog();
  EXPECT_THAT(log, HasSubstr("GET /git/" + name_ + kAdvertisement + " auth=Basic Y2k6czNjcmV0"));
  EXPECT_THAT(log, HasSubstr("POST /git/" + name_ + "/git-upload-pack auth=Basic Y2k6czNjcmV0"));

  // A later run authenticates again from the option.
  log_.Clear();
  ASSERT_FALSE(SyncRepository(Data(), url));
  EXPECT_EQ(log_.Lines().back(), "INFO already up-to-date");

  // Without the password, or with a wrong one, the server's 401 ends the pull; the URL shows
  // whether a password was sent, never which.
  struct Case {
    std::string option, shown;
  };
  const std::vector<Case> cases = {{servers->http.Url(name_, "ci"), servers->http.Url(name_, "ci")},
                                   {servers->http.Url(name_, "ci:wrong"), shown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(SyncRepository(Data(), c.option).message(),
              "authentication required: unexpected requesting \"" + c.shown + kAdvertisement +
                  "\" status code: 401: credentials required");
  }
}

TEST_F(HttpSyncTest, PasswordOfAnOlderCloneStillWorks) {
  ASSERT_FALSE(SyncRepository(Data(), servers->http.Url(name_, "ci:s3cret")));
  Git("-C " + Data() + " remote set-url origin " + servers->http.Url(name_, "ci:s3cret"));
  upstream_->Commit({{"workflows/lib/push/build.yaml", "build 2\n"}});
  ASSERT_FALSE(SyncRepository(Data(), servers->http.Url(name_)));
  EXPECT_EQ(ReadFile(Data() + "/workflows/lib/push/build.yaml"), "build 2\n");

  // A wrong password stored there is shown redacted as well.
  Git("-C " + Data() + " remote set-url origin " + servers->http.Url(name_, "ci:wrong"));
  EXPECT_EQ(SyncRepository(Data(), servers->http.Url(name_)).message(),
            "authentication required: unexpected requesting \"" +
                servers->http.Url(name_, "ci:REDACTED") + kAdvertisement +
                "\" status code: 401: credentials required");
}

// Every status outside 200 to 299 ends the pull with the request's URL, the status and the
// server's explanation from the body; a configured password shows as REDACTED.
TEST_F(HttpSyncTest, StatusErrorsCarryTheResponseBody) {
  struct Userinfo {
    std::string configured, shown;
  };
  const std::vector<Userinfo> userinfos = {
      {"", ""}, {"alice", "alice"}, {"alice:pw", "alice:REDACTED"}};
  const std::vector<std::pair<int, std::string>> statuses = {{401, "authentication required: "},
                                                             {403, "authorization failed: "},
                                                             {404, "repository not found: "},
                                                             {500, ""}};
  for (const auto& [status, prefix] : statuses) {
    const std::string route = "status/" + std::to_string(status) + "/repo.git";
    for (const Userinfo& userinfo : userinfos) {
      SCOPED_TRACE(route + " " + userinfo.configured);
      log_.Clear();
      EXPECT_EQ(
          SyncRepository(CaseData(), servers->http.RouteUrl(route, userinfo.configured)).message(),
          prefix + "unexpected requesting \"" + servers->http.RouteUrl(route, userinfo.shown) +
              kAdvertisement + "\" status code: " + std::to_string(status) +
              ": denied by test server");
      EXPECT_EQ(log_.Lines().back(), "ERROR failed pull");
    }
  }
  // The configured password was offered to the 401 all the same.
  EXPECT_THAT(servers->http.RequestLog(),
              HasSubstr("GET /status/401/repo.git" + std::string(kAdvertisement) +
                        " auth=Basic YWxpY2U6cHc="));
}

// The same texts for the upload-pack request, over TLS, through a forward proxy and through a
// CONNECT tunnel; a body is shown up to its first 64 KiB, so that a proxy's error page cannot
// flood the log.
TEST_F(HttpSyncTest, SameTextsForUploadPackTlsAndProxiesWithLongBodiesCut) {
  const std::string proxy = "http://" + Address(servers->proxy);
  struct Case {
    std::string name;
    std::string url;
    EnvChanges env;
    std::string error;
  };
  const std::string tls_403 = servers->https.RouteUrl("status/403/repo.git");
  const std::string tunnel_500 = servers->https.RouteUrl("status/500/repo.git");
  const std::string far_404 = "http://git.invalid/status/404/repo.git";
  const std::string long_500 = servers->http.RouteUrl("sized/500/100000/repo.git");
  const std::string far_502 = "http://git.invalid/sized/502/300000/repo.git";
  const std::string refused_post = "failpost/503/" + name_;
  const std::string refused_post_403 = "failpost/403/" + name_;
  const std::vector<Case> cases = {
      {"upload-pack",
       servers->other.RouteUrl(refused_post),
       {},
       "unexpected requesting \"" + servers->other.RouteUrl(refused_post) +
           "/git-upload-pack\" status code: 503: upload refused by test server"},
      {"upload-pack after authentication",
       servers->http.RouteUrl(refused_post_403, "ci:s3cret"),
       {},
       "authorization failed: unexpected requesting \"" +
           servers->http.RouteUrl(refused_post_403, "ci:REDACTED") +
           "/git-upload-pack\" status code: 403: upload refused by test server"},
      {"https",
       tls_403,
       {{"SSL_CERT_FILE", servers->certs.ca}},
       "authorization failed: unexpected requesting \"" + tls_403 + kAdvertisement +
           "\" status code: 403: denied by test server"},
      {"forward proxy",
       far_404,
       {{"HTTP_PROXY", proxy}},
       "repository not found: unexpected requesting \"" + far_404 + kAdvertisement +
           "\" status code: 404: denied by test server"},
      {"CONNECT tunnel",
       tunnel_500,
       {{"HTTPS_PROXY", proxy}, {"SSL_CERT_FILE", servers->certs.ca}},
       "unexpected requesting \"" + tunnel_500 + kAdvertisement +
           "\" status code: 500: denied by test server"},
      {"long body",
       long_500,
       {},
       "unexpected requesting \"" + long_500 + kAdvertisement +
           "\" status code: 500: " + SizedBody(64 * 1024)},
      {"long body through a proxy",
       far_502,
       {{"HTTP_PROXY", proxy}},
       "unexpected requesting \"" + far_502 + kAdvertisement +
           "\" status code: 502: " + SizedBody(64 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    const Error error = SyncRepository(CaseData(), c.url);
    // Compared as a boolean first: a failure would otherwise print the whole body twice.
    EXPECT_TRUE(error.message() == c.error)
        << error.message().size() << " bytes: " << error.message().substr(0, 300);
  }
}

// The first request follows redirects and the later ones go where it led. Credentials stay
// with the remote URL's host: sent there after a redirect, to any of its ports, and never to
// another host.
TEST_F(HttpSyncTest, RedirectsAreFollowedAndCredentialsStayWithTheirHost) {
  const std::string moved = "git/" + name_;
  const std::string basic = " auth=Basic Y2k6czNjcmV0";
  // "localhost" reaches the servers as 127.0.0.1 does, but is another host name.
  auto redirect = [&](const std::string& host, const HttpGitServer& to) {
    return "redirect/" + host + ":" + std::to_string(to.port()) + "/" + moved;
  };

  // Within the server: the upload-pack request goes to the new place, with credentials.
  ASSERT_FALSE(
      SyncRepository(CaseData(), servers->http.RouteUrl("redirect/0/" + moved, "ci:s3cret")));
  const std::string log = servers->http.RequestLog();
  EXPECT_THAT(log, HasSubstr("GET /redirect/0/" + moved + kAdvertisement + basic));
  EXPECT_THAT(log, HasSubstr("GET /" + moved + kAdvertisement + basic));
  EXPECT_THAT(log, HasSubstr("POST /" + moved + "/git-upload-pack" + basic));

  // To another port of the host, which asks for the credentials and gets them.
  Error error = SyncRepository(
      CaseData(), servers->other.RouteUrl(redirect("127.0.0.1", servers->http), "ci:s3cret"));
  EXPECT_FALSE(error) << error.message();

  // To another host, which gets no credentials although they were known before.
  const std::string to_other = redirect("localhost", servers->other);
  error = SyncRepository(CaseData(), servers->http.RouteUrl(to_other, "ci:s3cret"));
  ASSERT_FALSE(error) << error.message();
  EXPECT_THAT(servers->http.RequestLog(), HasSubstr("GET /" + to_other + kAdvertisement + basic));
  const std::string other_log = servers->other.RequestLog();
  EXPECT_THAT(other_log, HasSubstr("POST /" + moved + "/git-upload-pack auth=-"));
  EXPECT_THAT(other_log, Not(HasSubstr("Basic")));

  // To another host that asks for credentials: they are not offered, and its 401 ends the
  // pull.
  error = SyncRepository(
      CaseData(), servers->other.RouteUrl(redirect("localhost", servers->http), "ci:s3cret"));
  EXPECT_EQ(error.message(), "authentication required: unexpected requesting \"http://localhost:" +
                                 std::to_string(servers->http.port()) + "/" + moved +
                                 kAdvertisement + "\" status code: 401: credentials required");
}

// http:// remotes take http_proxy or HTTP_PROXY (the lower-case form first), and NO_PROXY or
// no_proxy (host names, "*") lets requests past it.
TEST_F(HttpSyncTest, HttpUsesTheProxyFromTheEnvironmentUnlessExcepted) {
  const std::string proxy = "http://" + Address(servers->proxy);
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string direct = servers->other.Url(name_);
  struct Case {
    std::string name;
    std::string url;
    EnvChanges env;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", FarUrl(), {{"HTTP_PROXY", proxy}}},
      {"http_proxy before HTTP_PROXY", FarUrl(), {{"http_proxy", proxy}, {"HTTP_PROXY", dead}}},
      {"NO_PROXY host", direct, {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.org,127.0.0.1"}}},
      {"no_proxy before NO_PROXY",
       direct,
       {{"http_proxy", dead}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "example.org"}}},
      {"no_proxy *", direct, {{"HTTP_PROXY", dead}, {"no_proxy", "*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    const std::string data = CaseData();
    const Error error = SyncRepository(data, c.url);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "build\n");
  }
  // Requests in absolute form, one per case that went through the proxy.
  const std::string log = servers->proxy.RequestLog();
  EXPECT_THAT(log, HasSubstr("PROXY GET " + FarUrl() + kAdvertisement + " auth=-"));
  EXPECT_THAT(log, HasSubstr("PROXY POST " + FarUrl() + "/git-upload-pack auth=-"));
  EXPECT_THAT(log, Not(HasSubstr(direct)));
}

TEST_F(HttpSyncTest, HttpsGoesThroughTheProxyFromTheEnvironment) {
  const std::string proxy = "http://" + Address(servers->proxy);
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

// Credentials in the proxy URL answer the proxy's 407 challenge, for requests in absolute
// form and for CONNECT tunnels alike; wrong ones end the pull with the 407, and the proxy's
// password appears in no message.
TEST_F(HttpSyncTest, ProxyCredentialsAnswerTheChallengeAndStayOutOfMessages) {
  const std::string address = Address(servers->guarded_proxy);
  const std::string tls_url = servers->https.Url(name_);
  struct Case {
    std::string name;
    std::string url;
    std::string variable;
  };
  const std::vector<Case> cases = {{"forward", FarUrl(), "HTTP_PROXY"},
                                   {"tunnel", tls_url, "HTTPS_PROXY"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(
        {{"SSL_CERT_FILE", servers->certs.ca}, {c.variable, "http://pu:proxy-s3cret@" + address}});
    const Error error = SyncRepository(CaseData(), c.url);
    EXPECT_FALSE(error) << error.message();
  }
  const std::string log = servers->guarded_proxy.RequestLog();
  const std::string tunnel = "CONNECT localhost:" + std::to_string(servers->https.port());
  const std::string answer = " proxy_auth=Basic cHU6cHJveHktczNjcmV0";
  EXPECT_THAT(log, HasSubstr("PROXY GET " + FarUrl() + kAdvertisement + " auth=- proxy_auth=-"));
  EXPECT_THAT(log, HasSubstr("PROXY GET " + FarUrl() + kAdvertisement + " auth=-" + answer));
  EXPECT_THAT(log, HasSubstr("PROXY POST " + FarUrl() + "/git-upload-pack auth=-" + answer));
  EXPECT_THAT(log, HasSubstr(tunnel + " proxy_auth=-"));
  EXPECT_THAT(log, HasSubstr(tunnel + answer));

  // libcurl drops the body of a refused CONNECT, so the tunnel's 407 comes without one.
  const std::vector<std::string> refusals = {
      "unexpected requesting \"" + FarUrl() + kAdvertisement +
          "\" status code: 407: proxy credentials required",
      "unexpected requesting \"" + tls_url + kAdvertisement + "\" status code: 407"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ScopedEnv env({{"SSL_CERT_FILE", servers->certs.ca},
                   {cases[i].variable, "http://pu:wrong-proxy-pw@" + address}});
    log_.Clear();
    EXPECT_EQ(SyncRepository(CaseData(), cases[i].url).message(), refusals[i]);
    for (const std::string& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("wrong-proxy")));
  }

  // libcurl quotes a proxy URL that it cannot parse; its password is hidden there too.
  ScopedEnv env(EnvChanges{{"HTTP_PROXY", "http://pu:unparsed-pw@[::1"}});
  const std::string error = SyncRepository(CaseData(), FarUrl()).message();
  EXPECT_THAT(error, HasSubstr("http://pu:REDACTED@[::1"));
  EXPECT_THAT(error, Not(HasSubstr("unparsed-pw")));
}

TEST_F(HttpSyncTest, HttpsTrustsAPrivateAuthorityOnlyThroughSslCertFileOrDir) {
  const std::string url = servers->https.Url(name_);
  RunResult refused =
      testing::Run({BinaryPath(), "sync", "-d", tmp_ / "refused", "-r", url},
                   {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("failed pull"));
  EXPECT_THAT(refused.out, HasSubstr("certificate"));

  // A directory of roots is looked up by the hashes of their subjects.
  const std::string roots = tmp_ / "roots";
  MakeDirs(roots);
  Shell("cp " + servers->certs.ca + " " + roots + "/ca.pem && openssl rehash " + roots);
  const std::vector<EnvChanges> trusting = {
      {{"SSL_CERT_FILE", servers->certs.ca}, {"SSL_CERT_DIR", std::nullopt}},
      {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", roots}}};
  for (const EnvChanges& env : trusting) {
    const std::string data = CaseData();
    SCOPED_TRACE(data);
    RunResult trusted = testing::Run({BinaryPath(), "sync", "-d", data, "-r", url}, env);
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "build\n");
  }
}

}  // namespace
}  // namespace ciconfig::testing
