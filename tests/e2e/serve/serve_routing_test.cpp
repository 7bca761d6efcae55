// The service's replies as a client sees them: routing, request IDs, verification and the
// configuration replies, against the real binary with a real workflow repository.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

// JSON text of an ASCII string as the service writes it (HTML-safe escaping).
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '&': out += "\\u0026"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

const std::string kBuild = "when:\n  - event: push\nsteps:\n  - name: build\n    commands:\n"
                           "      - make && make test > out.txt\n";
const std::string kLint = "steps:\n  - name: lint\n";
const std::string kQuiet = "# nonotify\nsteps:\n  - name: quiet\n";

class ServeRouting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    remote_ = new WorkflowRemote();
    remote_->Commit({{"workflows/-api/push/build.yaml", kBuild},
                     {"workflows/-api/tag/build.yaml", kBuild},
                     {"workflows/api/push/lint.yml", kLint},
                     {"workflows/api/Push/never.yaml", "steps: []\n"},
                     {"workflows/web/push/quiet.yaml", kQuiet},
                     {"workflows/web/push/notes.txt", "not a workflow\n"}});
    data_ = new TempDir();
    signer_ = new Signer();
    key_ = new KeyEndpoint(signer_->PublicKeyPem());
    service_ = new Service(data_->path() + "/clone", remote_->path(), key_->url());
    ASSERT_TRUE(service_->WaitReady()) << service_->process().out();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete key_;
    delete signer_;
    delete data_;
    delete remote_;
  }
  static int port() { return service_->port(); }
  static std::string log() { return service_->process().out(); }

  static WorkflowRemote* remote_;
  static TempDir* data_;
  static Signer* signer_;
  static KeyEndpoint* key_;
  static Service* service_;
};

WorkflowRemote* ServeRouting::remote_;
TempDir* ServeRouting::data_;
Signer* ServeRouting::signer_;
KeyEndpoint* ServeRouting::key_;
Service* ServeRouting::service_;

TEST_F(ServeRouting, RouterAnswersOtherPathsAndMethodsWithoutMiddlewares) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  };
  const Case cases[] = {
      {"GET", "/ciconfig", 405, "", ""},
      {"HEAD", "/ciconfig", 405, "", ""},
      {"post", "/ciconfig", 405, "", ""},
      {"POST", "/", 404, "404 page not found\n", ""},
      {"POST", "/other", 404, "404 page not found\n", ""},
      {"POST", "/ciconfig/", 404, "404 page not found\n", ""},
      {"POST", "/CICONFIG", 404, "404 page not found\n", ""},
      {"POST", "//ciconfig?x=1", 301, "", "/ciconfig?x=1"},
      {"GET", "//ciconfig", 301, "", "/ciconfig"},
      {"POST", "/a/../ciconfig", 301, "", "/ciconfig"},
      {"OPTIONS", "*", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = HttpRequest(port(), c.method, c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.method != "HEAD") {
      EXPECT_EQ(reply->body, c.body);
    }
    EXPECT_FALSE(reply->HasHeader("X-Request-Id"));
    EXPECT_FALSE(reply->HasHeader("Allow"));
    if (c.status == 404) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 301) {
      EXPECT_EQ(reply->Header("Location"), c.location);
    }
  }
  EXPECT_EQ(log().find("generate reqeust ID"), std::string::npos);
  EXPECT_EQ(log().find("request completed"), std::string::npos);
}

TEST_F(ServeRouting, UnsignedRequestIsRefusedWithRequestIdAndLogged) {
  auto reply = HttpRequest(port(), "POST", "/ciconfig", {{"Content-Type", "application/json"}},
                           RequestBody("billing-api", "push"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, "{\"error\":\"Failed to verify request\"}\n");
  const std::string id = reply->Header("X-Request-Id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-hjkmnp-tv-z]{26}"))) << id;
  ASSERT_TRUE(service_->process().WaitForOutput(id, std::chrono::seconds(5)));
  const std::string out = log();
  EXPECT_NE(out.find("request verification failed"), std::string::npos);
  EXPECT_NE(out.find("error:\033[0m header not found"), std::string::npos);
  // The completion record carries the ID first, then status 401.
  const std::string completed = "\033[1mrequest completed\033[0m\n  \033[90m\u251c\u2500 "
                                "\033[0m\033[2mrequest_id:\033[0m " + id +
                                "\033[0m\n  \033[90m\u251c\u2500 \033[0m\033[2mstatus:\033[0m "
                                "401\033[0m\n";
  EXPECT_NE(out.find(completed), std::string::npos) << out;
}

TEST_F(ServeRouting, SignatureOverThePathAloneFailsWhenAQueryIsSent) {
  const std::string body = RequestBody("billing-api", "push");
  auto headers = signer_->Headers("/ciconfig", body);
  auto reply = HttpRequest(port(), "POST", "/ciconfig?x=1", headers, body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  auto signed_with_query = SignedPost(port(), *signer_, body, "/ciconfig?x=1");
  ASSERT_TRUE(signed_with_query);
  EXPECT_EQ(signed_with_query->status, 200);
}

TEST_F(ServeRouting, ReplyBytesForOneWorkflow) {
  auto reply = SignedPost(port(), *signer_, RequestBody("service-api", "tag"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->Header("X-Request-Id").size(), 26u);
  EXPECT_EQ(reply->body, "{\"configs\":[{\"name\":\"build.yaml\",\"data\":" +
                             JsonString(kBuild + "\n" + NotificationStep("build")) + "}]}\n");
  EXPECT_NE(reply->body.find("make \\u0026\\u0026 make test \\u003e out.txt"),
            std::string::npos);
}

TEST_F(ServeRouting, SelectsEverySuffixThatEndsTheNameAndOnlyTheExactEvent) {
  auto reply = SignedPost(port(), *signer_, RequestBody("my-service-api", "push"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const std::string build = "{\"name\":\"build.yaml\",\"data\":" +
                            JsonString(kBuild + "\n" + NotificationStep("build")) + "}";
  const std::string lint =
      "{\"name\":\"lint.yml\",\"data\":" + JsonString(kLint + "\n" + NotificationStep("lint.yml")) +
      "}";
  const std::set<std::string> bodies = {"{\"configs\":[" + build + "," + lint + "]}\n",
                                        "{\"configs\":[" + lint + "," + build + "]}\n"};
  EXPECT_TRUE(bodies.count(reply->body)) << reply->body;
  EXPECT_EQ(reply->body.find("never.yaml"), std::string::npos);

  auto shorter = SignedPost(port(), *signer_, RequestBody("pi", "push"));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->body, "{\"configs\":[]}\n");
}

TEST_F(ServeRouting, OptedOutWorkflowGetsNoStepAndOtherFilesAreIgnored) {
  auto reply = SignedPost(port(), *signer_, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body,
            "{\"configs\":[{\"name\":\"quiet.yaml\",\"data\":" + JsonString(kQuiet + "\n") + "}]}\n");
}

TEST_F(ServeRouting, HandlerRepliesToBodiesThatDoNotDecode) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"{}", 200, "{\"configs\":[]}\n"},
      {"null", 200, "{\"configs\":[]}\n"},
      {"", 400, "Error parsing JSON: EOF\n"},
      {"{\"repo\":{\"name\":\"web\"", 400, "Error parsing JSON: unexpected EOF\n"},
      {"{\"Repo\":{\"name\":\"web\"},\"pipeline\":{\"event\":\"push\"}} {\"x\":", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = SignedPost(port(), *signer_, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply->body, c.reply);
    }
    if (c.status == 400) {
      EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply->Header("X-Content-Type-Options"), "nosniff");
    }
    if (c.reply.empty()) {
      EXPECT_NE(reply->body.find("quiet.yaml"), std::string::npos);
    }
  }
  auto wrong_type = SignedPost(port(), *signer_, R"({"repo":{"name":5}})");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 400);
  EXPECT_EQ(wrong_type->body.rfind("Error parsing JSON: ", 0), 0u);
}

TEST_F(ServeRouting, IncomingRequestIsLoggedWithTheRequestLogger) {
  auto reply = SignedPost(port(), *signer_, RequestBody("web", "push"));
  ASSERT_TRUE(reply);
  const std::string id = reply->Header("X-Request-Id");
  ASSERT_TRUE(service_->process().WaitForOutput("path:\033[0m /ciconfig", std::chrono::seconds(5)));
  const std::string out = log();
  const std::string incoming = "\033[1mincoming request\033[0m\n  \033[90m\u251c\u2500 "
                               "\033[0m\033[2mrequest_id:\033[0m " + id;
  EXPECT_NE(out.find(incoming), std::string::npos);
  EXPECT_NE(out.find("cache_version:\033[0m 1\033[0m"), std::string::npos);
  EXPECT_NE(out.find("generate reqeust ID"), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
