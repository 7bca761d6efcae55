// The router behind a real server on loopback: path cleaning, exact matching and the
// router's own replies.
#include "http/router.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "http/server.h"
#include "support.h"

namespace ciconfig::http {
namespace {

using ciconfig::testing::HttpReply;
using ciconfig::testing::ParseReply;
using ciconfig::testing::RawExchange;
using namespace std::chrono_literals;

// The result starts with '/', repeated slashes become one, and ".." at the root goes nowhere. A
// final slash is kept but never added: "/a/b/.." gives "/a", while "/a/b/../" gives "/a/". "..."
// is an ordinary name.
TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"ciconfig", "/ciconfig"},
      {"/ciconfig", "/ciconfig"},
      {"/ciconfig/", "/ciconfig/"},
      {"//ciconfig", "/ciconfig"},
      {"/a//b///", "/a/b/"},
      {"/a/../ciconfig", "/ciconfig"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../..//", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"a/../../b/", "/b/"},
      {"/.../", "/.../"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "path " << in;
}

// Every path of up to eight characters over '/', '.' and 'a'.
TEST(CleanPathTest, IsIdempotentAndLeavesNoEmptyOrDotElements) {
  // Built up by length from the empty path: each round appends each of the three characters to the
  // paths of the previous round. That gives 1 + 3 + 9 + ... + 6561 = 9841 paths.
  std::vector<std::string> paths = {""};
  for (size_t begin = 0, len = 0; len < 8; ++len) {
    // Taken before the inner loop because push_back grows the list. The first round extends index
    // 0 and the second extends indexes 1 to 3; without a fixed end the loop would chase its own
    // additions.
    const size_t end = paths.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const std::string& p : paths) {
    const std::string clean = CleanPath(p);
    // Cleaning a clean path must change nothing; otherwise a client following the router's
    // redirect could be redirected again.
    ASSERT_EQ(CleanPath(clean), clean) << "path " << p;
    ASSERT_EQ(clean.front(), '/') << "path " << p;
    for (const char* bad : {"//", "/./", "/../"}) {
      ASSERT_EQ(clean.find(bad), std::string::npos) << "path " << p << " gave " << clean;
    }
    // The patterns above need a slash after the dots, so a path that ends in a dot element has to
    // be checked separately.
    const bool dot_end = clean.ends_with("/.") || clean.ends_with("/..");
    ASSERT_FALSE(dot_end) << "path " << p << " gave " << clean;
  }
}

// Runs one route, POST /ciconfig, behind a real server. The handler runs on a server thread while
// the test reads the trace, hence the mutex. The trace shows whether the handler ran at all, which
// a reply alone would not prove.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("POST", "/ciconfig", [this](Request& r) {
      Trace("handler");
      Response response{200, {}, "query=" + r.raw_query};
      // Marks replies made by the handler; the tests expect it to be absent from the router's own
      // replies.
      response.fields.Add("X-Route", "ciconfig");
      return response;
    });
    server_ = std::make_unique<Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port, which Send then asks the server for. Listen returns
    // an error that is false on success.
    ASSERT_FALSE(server_->Listen("127.0.0.1", 0));
    server_->Start();
  }

  // Stops the server while the members that the handler reaches through this still exist.
  void TearDown() override { EXPECT_TRUE(server_->Shutdown(5s)); }

  // Uses a new connection for each request. Connection: close makes the server end it after the
  // reply, so the exchange does not have to wait for a time limit.
  HttpReply Send(const std::string& method, const std::string& target) {
    std::optional<HttpReply> reply = ParseReply(
        RawExchange(server_->port(), method + " " + target +
                                         " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n"
                                         "Content-Length: 0\r\n\r\n"));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed exchange is
    // recorded here and an empty reply is returned for the caller's checks to reject.
    EXPECT_TRUE(reply) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  void Trace(const std::string& step) {
    std::lock_guard lock(mu_);
    trace_.push_back(step);
  }
  std::vector<std::string> TakeTrace() {
    std::lock_guard lock(mu_);
    // Takes the steps and leaves the list empty, so each check sees only what happened since the
    // previous one.
    return std::exchange(trace_, {});
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> trace_;
};

// The query takes no part in matching and reaches the handler undecoded: "%20" stays as it is, and
// a target without '?' gives an empty query.
TEST_F(RouterTest, MatchedRouteGetsTheRequestAndItsReplyIsSent) {
  for (const auto& [target, query] : std::vector<std::pair<std::string, std::string>>{
           {"/ciconfig", ""}, {"/ciconfig?x=1&y=%20", "x=1&y=%20"}}) {
    SCOPED_TRACE(target);
    HttpReply reply = Send("POST", target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "query=" + query);
    EXPECT_EQ(reply.Header("X-Route"), "ciconfig");
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"handler"}));
  }
}

TEST_F(RouterTest, AnswersOtherMethodsAndPathsWithoutTheHandler) {
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  // Methods and paths match exactly, including case: "post" gets 405, "/CICONFIG" gets 404.
  // "/ciconfig/" is already a clean path, so it gets 404 and not a redirect to the route without
  // the slash.
  const std::vector<Case> cases = {
      {"GET", "/ciconfig", 405},  {"HEAD", "/ciconfig", 405}, {"post", "/ciconfig", 405},
      {"POST", "/", 404},         {"POST", "/other", 404},    {"POST", "/ciconfig/", 404},
      {"POST", "/CICONFIG", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.HasHeader("Allow"));
    EXPECT_FALSE(reply.HasHeader("X-Route"));
    if (c.status == 405) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.Header("Content-Length"), "0");
    } else {
      EXPECT_EQ(reply.body, "404 page not found\n");
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  // Checked once after the loop, since the trace would hold a step from any of the requests.
  EXPECT_TRUE(TakeTrace().empty());
}

TEST_F(RouterTest, RedirectsUncleanedPathsBeforeLookingAtTheMethod) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  // The path is cleaned after decoding, so "%2F..%2F" counts as "/../", and the result is escaped
  // again for Location, which keeps "%20". The query is carried over. "/./ciconfig/" is redirected
  // to "/ciconfig/" although that path has no route, because cleaning comes before the lookup.
  const std::vector<Case> cases = {
      {"POST", "//ciconfig?x=1", "/ciconfig?x=1"},
      {"GET", "//ciconfig", "/ciconfig"},
      {"POST", "/a/../ciconfig", "/ciconfig"},
      {"POST", "/a%2F..%2Fciconfig", "/ciconfig"},
      {"POST", "/./ciconfig/", "/ciconfig/"},
      {"POST", "ciconfig", ""},  // refused by the server: not a path
      {"PUT", "/x%20y/./", "/x%20y/"},
      // A decoded line break is escaped again, so it cannot start a new field.
      {"POST", "//x%0D%0ASet-Cookie:%20a", "/x%0D%0ASet-Cookie:%20a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = Send(c.method, c.target);
    // An empty location marks the row that the server refuses with 400, so the checks on a
    // redirect do not apply to it.
    if (c.location.empty()) {
      EXPECT_EQ(reply.status, 400);
      continue;
    }
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), c.location);
    // Would be present if the decoded line break in the last row had reached the wire and started
    // a field of its own.
    EXPECT_FALSE(reply.HasHeader("Set-Cookie"));
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.HasHeader("X-Route"));
  }
  EXPECT_TRUE(TakeTrace().empty());
}

TEST_F(RouterTest, OptionsStarNeverReachesTheRouter) {
  HttpReply reply = Send("OPTIONS", "*");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // CleanPath puts a '/' before a path that lacks one, so a router that received "*" would answer
  // with a redirect. The missing Location shows that the server replied itself.
  EXPECT_FALSE(reply.HasHeader("Location"));
  EXPECT_TRUE(TakeTrace().empty());
}

}  // namespace
}  // namespace ciconfig::http
