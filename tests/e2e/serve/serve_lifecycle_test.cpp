// Start-up failures and the graceful stop of the real service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

struct Scenario {
  WorkflowRemote remote;
  TempDir data;
  Signer signer;
  Scenario() { remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}}); }
  std::string clone() const { return data.path() + "/clone"; }
};

size_t Find(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << "missing: " << what << "\n" << text;
  return at;
}

TEST(ServeLifecycle, StartsInOrderAndStopsCleanlyOnSigterm) {
  Scenario s;
  KeyEndpoint key(s.signer.PublicKeyPem());
  Service service(s.clone(), s.remote.path(), key.url());
  ASSERT_TRUE(service.WaitReady()) << service.process().out();
  service.process().Signal(SIGTERM);
  const auto status = service.process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string out = service.process().out();
  size_t at = 0;
  for (const char* record :
       {"sync local workflows with remote", "fetch public key of Woodpecker CI",
        "read all workflows", "workflows cache has been updated", "initialize backend",
        "start server", "server received a stop signal", "server has been shutdown"}) {
    const size_t next = out.find(record, at);
    ASSERT_NE(next, std::string::npos) << record << " missing or out of order\n" << out;
    at = next;
  }
  EXPECT_NE(out.find("address:\033[0m 127.0.0.1:" + std::to_string(service.port())),
            std::string::npos);
  EXPECT_EQ(service.process().err(), "");
}

TEST(ServeLifecycle, RequestInProgressAtSigtermGetsItsFullReply) {
  Scenario s;
  KeyEndpoint key(s.signer.PublicKeyPem());
  Service service(s.clone(), s.remote.path(), key.url());
  ASSERT_TRUE(service.WaitReady());

  const std::string body = RequestBody("web", "push");
  std::string head =
      "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : s.signer.Headers("/ciconfig", body)) head += k + ": " + v + "\r\n";
  head += "\r\n";

  const int fd = ConnectLoopback(service.port());
  ASSERT_GE(fd, 0);
  const std::string first = head + body.substr(0, 10);
  ASSERT_EQ(send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  service.process().Signal(SIGTERM);
  ASSERT_TRUE(service.process().WaitForOutput("server received a stop signal", seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string rest = body.substr(10);
  ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));

  std::string raw;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto reply = ParseReply(raw);
  ASSERT_TRUE(reply) << raw;
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("site.yaml"), std::string::npos);

  const auto status = service.process().Wait(seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string out = service.process().out();
  const size_t stop = Find(out, "server received a stop signal");
  const size_t completed = Find(out, "request completed");
  const size_t down = Find(out, "server has been shutdown");
  EXPECT_LT(stop, completed);
  EXPECT_LT(completed, down);
  EXPECT_EQ(out.find("timeout expired, force the shutdown"), std::string::npos);
}

TEST(ServeLifecycle, BusyPortEndsTheProcessWithStatusOne) {
  Scenario s;
  KeyEndpoint key(s.signer.PublicKeyPem());
  const LoopbackListener blocker = ListenOnLoopback(1);
  ASSERT_GE(blocker.fd, 0);
  Service service(s.clone(), s.remote.path(), key.url(), {}, blocker.port);
  const auto status = service.process().Wait(seconds(30));
  close(blocker.fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string out = service.process().out();
  const size_t started = Find(out, "start server");
  const size_t failed = Find(out, "HTTP server has been failed");
  Find(out, "application failed");
  EXPECT_LT(started, failed);
  EXPECT_EQ(service.process().err(), "");
}

TEST(ServeLifecycle, StartUpFailuresEndWithStatusOneAndNoListener) {
  struct Case {
    std::string name;
    std::string key_body;
    bool with_workflows;
    std::vector<std::string> records;
    // A whole reply of the key endpoint instead of the body with status 200; "{key}" stands for
    // the signer's PEM key.
    std::string raw_reply = "";
  };
  const Case cases[] = {
      {"key endpoint without a key",
       "<html>not found</html>",
       true,
       {"application failed", "failed to parse public key file"}},
      {"empty key reply", "", true, {"application failed", "failed to get public key file"}},
      {"no workflow root", "", false, {"failed to cache workflows", "application failed"}},
      {"key in a server error",
       "",
       true,
       {"application failed", "Failed to get public key file unexpected status code 500"},
       "HTTP/1.1 500 Oops\r\nContent-Length: {length}\r\nConnection: close\r\n\r\n{key}"},
      {"redirect to another host",
       "",
       true,
       {"application failed",
        "Failed to get public key file redirect to another origin "
        "(http://ci.invalid:80) not followed"},
       "HTTP/1.1 301 Moved\r\nLocation: http://ci.invalid/api/signature/public-key\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowRemote remote;
    remote.Commit({{c.with_workflows ? "workflows/a/push/x.yaml" : "README", "x\n"}});
    TempDir data;
    Signer signer;
    KeyEndpoint key(c.with_workflows ? c.key_body : signer.PublicKeyPem());
    std::string raw = c.raw_reply;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{
                                          "{length}", std::to_string(signer.PublicKeyPem().size())},
                                      {"{key}", signer.PublicKeyPem()}}) {
      if (const size_t at = raw.find(name); at != std::string::npos)
        raw.replace(at, name.size(), value);
    }
    key.SetRawReply(raw);
    Service service(data.path() + "/clone", remote.path(), key.url());
    const auto status = service.process().Wait(seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string out = service.process().out();
    for (const auto& r : c.records) Find(out, r);
    EXPECT_EQ(out.find("start server"), std::string::npos);
    if (c.with_workflows) {
      EXPECT_EQ(out.find("initialize backend"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ciconfig::testing
