// The HTTP server over real loopback sockets, in-process: framing, limits, keep-alive and
// shutdown.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "support.h"
#include "test_client.h"

namespace ciconfig::http {
namespace {

using ciconfig::testing::HttpReply;
using ciconfig::testing::ParseReply;
using ciconfig::testing::RawExchange;
using ciconfig::testing::TestConnection;
using namespace std::chrono_literals;

// What the handler saw, for the test thread to inspect.
struct Seen {
  std::mutex mu;
  std::vector<Request> requests;

  void Add(const Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  Request at(size_t i) {
    std::lock_guard lock(mu);
    return requests.at(i);
  }
};

// Records the request and answers with its method, path and body.
Handler EchoHandler(std::shared_ptr<Seen> seen) {
  return [seen](Request& r) {
    seen->Add(r);
    Response response{200, {}, r.method + " " + r.path + " " + r.body};
    response.fields.Set("Content-Type", "text/plain");
    return response;
  };
}

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerSettings settings = {}) {
    server_ = std::make_unique<Server>(std::move(handler), settings);
    const Error error = server_->Listen("127.0.0.1", 0);
    ASSERT_FALSE(error) << error.message();
    server_->Start();
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (server_) server_->Shutdown(5s);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesSeveralRequestsOnOneConnectionInOrder) {
  Start(EchoHandler(seen_));
  TestConnection conn(port_);
  ASSERT_TRUE(conn.connected());

  ASSERT_TRUE(conn.Send(Post("/one", "first")));
  std::optional<HttpReply> reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /one first");
  EXPECT_EQ(reply->Header("Content-Length"), "15");
  EXPECT_EQ(reply->Header("Content-Type"), "text/plain");
  EXPECT_FALSE(reply->HasHeader("Connection"));
  // An HTTP-date such as "Sun, 06 Nov 1994 08:49:37 GMT".
  const std::string date = reply->Header("Date");
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");

  // Two requests sent at once are answered one after the other, in order.
  ASSERT_TRUE(conn.Send(Get("/two") + Post("/three", "x")));
  reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /two ");
  reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /three x");
  EXPECT_EQ(seen_->count(), 3u);
}

TEST_F(ServerTest, PipelinedRequestsDoNotHoldUpOtherConnectionsOfTheirLoop) {
  ServerSettings settings;
  settings.threads = 1;
  Start(
      [seen = seen_](Request& r) {
        seen->Add(r);
        if (r.path == "/a") std::this_thread::sleep_for(2ms);
        return Response{200, {}, r.path};
      },
      settings);
  TestConnection busy(port_);
  TestConnection other(port_);
  ASSERT_TRUE(busy.connected() && other.connected());
  std::string pipelined;
  constexpr int kPipelined = 100;
  for (int i = 0; i < kPipelined; ++i) pipelined += Get("/a");
  ASSERT_TRUE(busy.Send(pipelined));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen_->count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(other.Send(Get("/b")));
  std::optional<HttpReply> reply = other.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/b");
  for (int i = 0; i < kPipelined; ++i) {
    reply = busy.ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "/a");
  }
  // The single loop took the other connection's request between the pipelined ones, long
  // before the last of them.
  size_t other_at = 0;
  while (other_at < seen_->count() && seen_->at(other_at).path != "/b") ++other_at;
  EXPECT_LT(other_at, static_cast<size_t>(kPipelined / 2));
}

TEST_F(ServerTest, HandsHeadFieldsToTheHandlerInOrderWithNamesAsReceived) {
  Start(EchoHandler(seen_));
  auto reply = ParseReply(
      RawExchange(port_,
                  "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: test\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\n"
                  "Connection: close\r\n\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_EQ(seen_->count(), 1u);
  const Request r = seen_->at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=1&y");
  EXPECT_TRUE(r.has_query);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& l : r.headers.lines()) lines.emplace_back(l.name, l.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "test"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"Connection", "close"}};
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(r.trailers.empty());
  EXPECT_FALSE(r.body_error);
}

TEST_F(ServerTest, RefusesBadRequestsAndClosesTheConnection) {
  Start(EchoHandler(seen_));
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHost: test\r\nno colon here\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"relative target", "GET ciconfig HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"unknown transfer coding",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"version 2", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", 505},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: test\r\n\r\n", 505},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: test\n\n", 400},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: test\r\n\r\n", 400},
      {"version of two digits", "GET / HTTP/1.10\r\nHost: test\r\n\r\n", 400},
      {"version without its name", "GET / HXTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: test\r\nExpect: magic\r\n\r\n", 417},
      {"2 MB head",
       "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto reply = ParseReply(RawExchange(port_, c.request, 10s));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->body.substr(0, 3), std::to_string(c.status));
    // The server closed the connection: the exchange ended long before its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  EXPECT_EQ(seen_->count(), 0u);
}

TEST_F(ServerTest, BodyOverTheLimitIsNotReadAndClosesTheConnection) {
  ServerSettings settings;
  settings.max_body_bytes = 1000;
  Start(EchoHandler(seen_), settings);
  struct Case {
    const char* name;
    std::string request;
    std::string error;
    size_t body_read;
  };
  const std::string chunk(600, 'c');
  const std::vector<Case> cases = {
      {"length at the limit", Post("/", std::string(1000, 'a')), "", 1000},
      {"length over the limit", Post("/", std::string(5000, 'a')), "http: request body too large",
       0},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
           "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n",
       "http: request body too large", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = seen_->count();
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);  // the handler still ran and answered
    ASSERT_EQ(seen_->count(), before + 1);
    const Request r = seen_->at(before);
    EXPECT_EQ(r.body_error.message(), c.error);
    EXPECT_EQ(r.body_error.IsBodyTooLarge(), !c.error.empty());
    EXPECT_EQ(r.body.size(), c.body_read);
    if (c.error.empty()) {
      EXPECT_FALSE(reply->HasHeader("Connection"));
      ASSERT_TRUE(conn.Send(Get("/again")));
      EXPECT_TRUE(conn.ReadReply());
    } else {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(3s));
    }
  }
}

TEST_F(ServerTest, SeparatesTrailersFromHeaderFields) {
  Start(EchoHandler(seen_));
  TestConnection conn(port_);
  ASSERT_TRUE(conn.Send(
      "POST /t HTTP/1.1\r\nHost: test\r\nX-Sig: head\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sig: trail\r\nDigest: abc\r\n\r\n"));
  std::optional<HttpReply> reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /t hello world");
  const Request r = seen_->at(0);
  EXPECT_EQ(r.headers.Values("X-Sig"), std::vector<std::string_view>{"head"});
  EXPECT_FALSE(r.headers.Has("Digest"));
  ASSERT_EQ(r.trailers.lines().size(), 2u);
  EXPECT_EQ(r.trailers.lines()[0].name, "X-Sig");
  EXPECT_EQ(r.trailers.lines()[0].value, "trail");
  EXPECT_EQ(r.trailers.lines()[1].name, "Digest");
  EXPECT_EQ(r.trailers.lines()[1].value, "abc");
}

// A header or trailer section holds at most kMaxFieldLines field lines. One more is refused by
// the server itself, as a head over its size limit (431) or an oversized trailer section
// (400) is, whatever the lines hold; the handler never sees the request.
TEST_F(ServerTest, FieldLinesBeyondTheBoundAreRefusedLikeAnOversizedSection) {
  Start(EchoHandler(seen_));
  // `count` lines "X-N: v", each name a few letters; a name repeated counts each time.
  const auto lines = [](size_t count, bool repeated) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out += (repeated ? std::string("X-A") : "X-" + std::to_string(i)) + ": v\r\n";
    }
    return out;
  };
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    size_t header_lines;  // what the handler sees, when it runs
    size_t trailer_lines;
  };
  const std::vector<Case> cases = {
      {"header lines at the bound", Get("/", lines(kMaxFieldLines - 1, false)), 200, kMaxFieldLines,
       0},
      {"one header line more", Get("/", lines(kMaxFieldLines, false)), 431, 0, 0},
      {"one repeated header line more", Get("/", lines(kMaxFieldLines, true)), 431, 0, 0},
      {"trailer lines at the bound", chunked + lines(kMaxFieldLines, false) + "\r\n", 200, 2,
       kMaxFieldLines},
      {"one trailer line more", chunked + lines(kMaxFieldLines + 1, true) + "\r\n", 400, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = seen_->count();
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(3s));
      EXPECT_EQ(seen_->count(), before);
      continue;
    }
    ASSERT_EQ(seen_->count(), before + 1);
    const Request r = seen_->at(before);
    EXPECT_EQ(r.headers.lines().size(), c.header_lines);
    EXPECT_EQ(r.trailers.lines().size(), c.trailer_lines);
  }
}

TEST_F(ServerTest, KeepsOrClosesTheConnectionAsAsked) {
  Start([](Request& r) {
    Response response{200, {}, "ok"};
    if (r.path == "/close") response.fields.Set("Connection", "close");
    return response;
  });
  struct Case {
    const char* name;
    std::string request;
    std::string connection_header;  // "" when absent
    bool closes;
  };
  const std::vector<Case> cases = {
      {"1.1 default", Get("/"), "", false},
      {"1.1 close", Get("/", "Connection: close\r\n"), "close", true},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"handler asks to close", Get("/close"), "close", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->raw.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->Header("Connection"), c.connection_header);
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed(3s));
    } else {
      ASSERT_TRUE(conn.Send(c.request));
      EXPECT_TRUE(conn.ReadReply());
    }
  }
}

TEST_F(ServerTest, AnswersHeadWithTheLengthButNoBody) {
  Start(EchoHandler(seen_));
  TestConnection conn(port_);
  ASSERT_TRUE(conn.Send("HEAD /h HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/next")));
  std::optional<HttpReply> head = conn.ReadReply(5s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "8");  // "HEAD /h "
  // The next reply follows directly: no body bytes were sent for HEAD.
  std::optional<HttpReply> next = conn.ReadReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next ");
}

TEST_F(ServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  ServerSettings settings;
  settings.max_body_bytes = 100;
  Start(EchoHandler(seen_), settings);
  TestConnection conn(port_);
  ASSERT_TRUE(conn.Send(
      "POST /e HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n", 3s));
  EXPECT_EQ(conn.pending(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("hello"));
  ASSERT_TRUE(conn.ReadUntil("hello", 3s));
  EXPECT_NE(conn.pending().find("POST /e hello"), std::string::npos);

  // A body known to be too large is refused without inviting it.
  TestConnection big(port_);
  ASSERT_TRUE(big.Send(
      "POST /e HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n"));
  std::optional<HttpReply> reply = big.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(seen_->at(1).body_error.message(), "http: request body too large");
}

TEST_F(ServerTest, AnswersOptionsStarItself) {
  Start(EchoHandler(seen_));
  auto reply = ParseReply(
      RawExchange(port_, "OPTIONS * HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Length"), "0");
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(seen_->count(), 0u);
}

TEST_F(ServerTest, ClosesConnectionsThatStayIdleOrSendTooSlowly) {
  ServerSettings settings;
  settings.idle_timeout = 300ms;
  settings.read_timeout = 300ms;
  Start(EchoHandler(seen_), settings);

  TestConnection idle(port_);
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.ReadReply());
  EXPECT_FALSE(idle.WaitClosed(100ms));  // still open shortly after the reply
  EXPECT_TRUE(idle.WaitClosed(3s));

  TestConnection slow(port_);
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.WaitClosed(3s));
  EXPECT_EQ(slow.pending(), "");
  EXPECT_EQ(seen_->count(), 1u);
}

// The limit that applies is the one of the current step: requests that keep coming keep an
// old limit from closing the connection, and a request started on a kept-alive connection
// must arrive within the read limit even though the idle limit is longer.
TEST_F(ServerTest, EachStepOfAConnectionHasItsOwnTimeLimit) {
  ServerSettings settings;
  settings.idle_timeout = 3s;
  settings.read_timeout = 300ms;
  Start(EchoHandler(seen_), settings);

  TestConnection busy(port_);
  const auto busy_until = std::chrono::steady_clock::now() + 1s;
  int replies = 0;
  while (std::chrono::steady_clock::now() < busy_until) {
    ASSERT_TRUE(busy.Send(Get("/busy"))) << "after " << replies << " replies";
    ASSERT_TRUE(busy.ReadReply()) << "after " << replies << " replies";
    ++replies;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(busy.WaitClosed(100ms));

  TestConnection stalled(port_);
  ASSERT_TRUE(stalled.Send(Get("/first")));
  ASSERT_TRUE(stalled.ReadReply());
  // Idle for longer than the read limit, then the start of a request that never completes.
  std::this_thread::sleep_for(500ms);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send("GET /second HTTP/1.1\r\nHo"));
  EXPECT_TRUE(stalled.WaitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
}

// A client that stops reading a reply holds its connection no longer than the write limit.
TEST_F(ServerTest, ClosesAConnectionWhoseReplyIsNotReadWithinTheWriteLimit) {
  ServerSettings settings;
  settings.write_timeout = 300ms;
  static constexpr size_t kSize = 64 << 20;  // far beyond what the sockets buffer
  Start([](Request&) { return Response{200, {}, std::string(kSize, 'x')}; }, settings);
  const int fd = ciconfig::testing::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string request = Get("/large");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(1500ms);

  size_t received = 0;
  bool closed = false;
  std::vector<char> chunk(1 << 20);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      closed = true;
    } else {
      received += static_cast<size_t>(n);
    }
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(received, kSize);
  EXPECT_GT(received, 0u);
}

TEST_F(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  Start([](Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    return Response{200, {}, "fine"};
  });
  TestConnection failing(port_);
  ASSERT_TRUE(failing.Send(Get("/throw")));
  EXPECT_TRUE(failing.WaitClosed(3s));
  EXPECT_EQ(failing.pending(), "");
  auto reply = ParseReply(RawExchange(port_, Get("/ok", "Connection: close\r\n")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fine");
}

// Counts the records that contain a text.
class CountingOutput : public cilogger::Output {
 public:
  explicit CountingOutput(std::string text) : text_(std::move(text)) {}
  void WriteLine(std::string_view lines) override {
    for (size_t at = lines.find(text_); at != std::string_view::npos;
         at = lines.find(text_, at + text_.size())) {
      ++count_;
    }
  }
  int count() const { return count_; }

 private:
  std::string text_;
  std::atomic<int> count_ = 0;
};

// Installs a process-wide logger writing to `output` for the life of the object.
class LoggerSwap {
 public:
  explicit LoggerSwap(std::shared_ptr<cilogger::Output> output) : saved_(cilogger::Default()) {
    cilogger::SetDefault(cilogger::Logger(
        std::make_shared<cilogger::TreeHandler>(cilogger::HandlerOptions{}, std::move(output))));
  }
  ~LoggerSwap() { cilogger::SetDefault(saved_); }

 private:
  cilogger::Logger saved_;
};

TEST_F(ServerTest, PausesBetweenFailedAcceptsInsteadOfSpinning) {
  auto output = std::make_shared<CountingOutput>("http: accept failed: too many open files");
  const LoggerSwap swap(output);
  ServerSettings settings;
  settings.threads = 1;
  Start(EchoHandler(seen_), settings);

  // Fill the descriptor table but for one, which the client's socket then takes: the
  // server cannot accept the connection until descriptors are freed.
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
  rlimit low = saved_limit;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  close(fillers.back());
  fillers.pop_back();
  auto conn = std::make_unique<TestConnection>(port_);
  const bool connected = conn->connected();
  // The listener hands a connection over once its first bytes arrive.
  const bool sent = connected && conn->Send(Get("/late"));
  std::this_thread::sleep_for(600ms);
  const int failures = output->count();
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved_limit);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(sent);
  // Pauses of 5, 10, 20, ... ms allow a handful of attempts in 600 ms, not thousands.
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 10);
  // Once descriptors are free again the waiting connection is served.
  std::optional<HttpReply> reply = conn->ReadReply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /late ");
}

// A handler that signals when it starts and then takes `duration`.
struct SlowHandler {
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds duration;

  Handler Make() const {
    return [started = started, duration = duration](Request&) {
      started->store(true);
      std::this_thread::sleep_for(duration);
      return Response{200, {}, "done"};
    };
  }
  bool WaitStarted() const {
    for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(10ms);
    return started->load();
  }
};

TEST_F(ServerTest, ShutdownLetsRequestsFinishAndClosesIdleConnections) {
  SlowHandler slow{.duration = 700ms};
  Start(slow.Make());
  TestConnection idle(port_);
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.ReadReply(5s));
  slow.started->store(false);
  TestConnection busy(port_);
  ASSERT_TRUE(busy.Send(Get("/")));
  ASSERT_TRUE(slow.WaitStarted());

  EXPECT_TRUE(server_->Shutdown(5s));
  std::optional<HttpReply> reply = busy.ReadReply(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(1s));
  EXPECT_TRUE(idle.WaitClosed(1s));
  TestConnection late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownReportsAPassedDeadline) {
  SlowHandler slow{.duration = 1500ms};
  Start(slow.Make());
  TestConnection busy(port_);
  ASSERT_TRUE(busy.Send(Get("/")));
  ASSERT_TRUE(slow.WaitStarted());
  EXPECT_FALSE(server_->Shutdown(200ms));
  server_.reset();
  // The request still runs to its end after the server object is gone.
  std::optional<HttpReply> reply = busy.ReadReply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
}

TEST_F(ServerTest, LoopCheckFailsWhileAHandlerHoldsItsLoopAndAfterShutdown) {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  ServerSettings one_loop;
  one_loop.threads = 1;
  Start(
      [&](Request&) {
        std::unique_lock lock(mu);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
        return Response{200, {}, "done"};
      },
      one_loop);
  const auto loops_answer = server_->LoopCheck();
  EXPECT_TRUE(loops_answer(5s));

  TestConnection busy(port_);
  ASSERT_TRUE(busy.Send(Get("/")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
  }
  EXPECT_FALSE(loops_answer(100ms));
  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(busy.ReadReply(5s));
  EXPECT_TRUE(loops_answer(5s));

  EXPECT_TRUE(server_->Shutdown(5s));
  server_.reset();
  // Still callable once the server is gone; its loops no longer run anything.
  EXPECT_FALSE(loops_answer(100ms));
}

// Waits until `condition` holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Settings with a connection cap on two loops, counting into `counters`. A body's reservation
// shows that the server has taken its request in, so bodies over 10 bytes reserve. A request
// or a reply stalls after `stalled_after`; by default far later than any test takes.
ServerSettings CappedSettings(size_t cap, std::shared_ptr<ServerCounters> counters,
                              std::chrono::milliseconds stalled_after = 10min) {
  ServerSettings settings;
  settings.threads = 2;
  settings.max_connections = cap;
  settings.free_body_bytes = 10;
  settings.stalled_after = stalled_after;
  settings.counters = std::move(counters);
  return settings;
}

// A kept-alive connection that has had one request answered and now waits for the next.
std::unique_ptr<TestConnection> IdleConnection(int port, const std::string& name) {
  auto conn = std::make_unique<TestConnection>(port);
  if (!conn->Send(Get("/" + name))) return nullptr;
  std::optional<HttpReply> reply = conn->ReadReply();
  if (!reply || reply->body != "GET /" + name + " ") return nullptr;
  return conn;
}

// At the cap, each new connection closes the connection idle longest, whichever loop it is on;
// a connection in the middle of a request that has not stalled is not chosen while one is idle.
TEST_F(ServerTest, AtTheCapTheConnectionIdleLongestMakesRoomForANewOne) {
  auto counters = std::make_shared<ServerCounters>();
  Start(EchoHandler(seen_), CappedSettings(3, counters));

  std::map<std::string, std::unique_ptr<TestConnection>> conns;
  for (const char* name : {"a", "b", "c"}) {
    conns[name] = IdleConnection(port_, name);
    ASSERT_TRUE(conns[name]) << name;
  }
  ASSERT_TRUE(WaitUntil([&] { return counters->open.load() == 3; }));

  // c starts a request and stays in its middle.
  ASSERT_TRUE(conns["c"]->Send("POST /c HTTP/1.1\r\nHost: test\r\nContent-Length: 20\r\n\r\nhalf"));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 20; }));
  struct Step {
    const char* opens;
    const char* closes;
  };
  // Idle longest first: a, then b; c is busy; then d, which went idle before e.
  const std::vector<Step> steps = {{"d", "a"}, {"e", "b"}, {"f", "d"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.opens);
    conns[step.opens] = IdleConnection(port_, step.opens);
    ASSERT_TRUE(conns[step.opens]);
    EXPECT_TRUE(conns[step.closes]->WaitClosed(3s)) << step.closes;
    conns.erase(step.closes);
    for (const auto& [name, conn] : conns) {
      EXPECT_FALSE(conn->WaitClosed(50ms)) << name << " was closed as well";
    }
  }
  // The busy connection was kept and finishes its request.
  ASSERT_TRUE(conns["c"]->Send(std::string(16, 'r')));
  std::optional<HttpReply> reply = conns["c"]->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /c half" + std::string(16, 'r'));
  EXPECT_EQ(counters->evicted.load(), 3u);
  EXPECT_EQ(counters->refused.load(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return counters->open.load() == 3; }));
}

// With every connection at the cap in the middle of a request that has not stalled, a new one
// that has not sent a whole request is accepted and closed at once rather than left in the
// backlog. One whose request arrived whole takes the place of the request in progress longest,
// and the other goes on.
TEST_F(ServerTest, AtTheCapOnlyAWholeRequestTakesThePlaceOfARequestInProgress) {
  auto counters = std::make_shared<ServerCounters>();
  Start(EchoHandler(seen_), CappedSettings(2, counters));

  const std::string head = "POST /busy HTTP/1.1\r\nHost: test\r\nContent-Length: 20\r\n\r\n";
  TestConnection busy1(port_);
  ASSERT_TRUE(busy1.Send(head + "first"));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 20; }));
  TestConnection busy2(port_);
  ASSERT_TRUE(busy2.Send(head + "second"));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 40; }));

  for (const std::string& partial : {std::string("GET /refused HTTP/1.1\r\nHost: te"),
                                     head + "no whole body", std::string("G")}) {
    SCOPED_TRACE(partial);
    TestConnection refused(port_);
    ASSERT_TRUE(refused.Send(partial));
    // Far sooner than the 15 s read limit that an admitted connection would get.
    EXPECT_TRUE(refused.WaitClosed(3s));
    EXPECT_EQ(refused.pending(), "");
  }
  EXPECT_EQ(counters->refused.load(), 3u);
  EXPECT_EQ(seen_->count(), 0u);

  TestConnection whole(port_);
  ASSERT_TRUE(whole.Send(Get("/whole")));
  std::optional<HttpReply> answered = whole.ReadReply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "GET /whole ");
  EXPECT_TRUE(busy1.WaitClosed(3s));
  EXPECT_EQ(counters->evicted_unfinished.load(), 1u);
  EXPECT_EQ(counters->evicted.load(), 0u);
  ASSERT_TRUE(busy2.Send(std::string(14, '2')));
  std::optional<HttpReply> reply = busy2.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /busy second" + std::string(14, '2'));
}

// With every connection at the cap waiting on the server (its handler runs), a new one whose
// request arrived whole waits for one of them to be done and makes room then, instead of being
// refused for that moment's state.
TEST_F(ServerTest, AtTheCapAWholeRequestWaitsForAConnectionToMakeRoom) {
  auto counters = std::make_shared<ServerCounters>();
  SlowHandler slow{.duration = 300ms};
  Start(slow.Make(), CappedSettings(2, counters));
  TestConnection busy1(port_);
  ASSERT_TRUE(busy1.Send(Get("/one")));
  TestConnection busy2(port_);
  ASSERT_TRUE(busy2.Send(Get("/two")));
  ASSERT_TRUE(slow.WaitStarted());
  ASSERT_TRUE(WaitUntil([&] { return counters->open.load() == 2; }));

  TestConnection newcomer(port_);
  ASSERT_TRUE(newcomer.Send(Get("/new")));
  std::optional<HttpReply> reply = newcomer.ReadReply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(counters->refused.load(), 0u);
  EXPECT_EQ(counters->evicted.load(), 1u);
  // The requests in progress were answered before their connections made room.
  for (TestConnection* busy : {&busy1, &busy2}) {
    std::optional<HttpReply> answered = busy->ReadReply(5s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "done");
  }
}

// At the cap, a new connection whose head arrived whole, though its body did not, takes the
// place of a connection still in the middle of its head, but not of one whose body is arriving.
TEST_F(ServerTest, AtTheCapAWholeHeadTakesThePlaceOfAHeadStillArriving) {
  auto counters = std::make_shared<ServerCounters>();
  Start(EchoHandler(seen_), CappedSettings(2, counters));
  const std::string head = "POST /h HTTP/1.1\r\nHost: test\r\nContent-Length: 20\r\n\r\n";

  TestConnection in_head(port_);
  ASSERT_TRUE(in_head.Send("GET /in-head HTTP/1.1\r\nHo"));
  TestConnection in_body(port_);
  ASSERT_TRUE(in_body.Send(head + "body"));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 20; }));

  TestConnection newcomer(port_);
  ASSERT_TRUE(newcomer.Send(head + "new"));
  EXPECT_TRUE(in_head.WaitClosed(3s));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 40; }));
  TestConnection refused(port_);
  ASSERT_TRUE(refused.Send(head + "refused"));
  EXPECT_TRUE(refused.WaitClosed(3s));
  EXPECT_EQ(counters->refused.load(), 1u);

  for (TestConnection* conn : {&in_body, &newcomer}) {
    EXPECT_FALSE(conn->PeerClosed());
    ASSERT_TRUE(conn->Send(std::string(20, 'x').substr(conn == &in_body ? 4 : 3)));
    std::optional<HttpReply> reply = conn->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(counters->evicted_unfinished.load(), 1u);
}

// A connection that has waited on its client in the middle of an exchange for longer than the
// grace (a head or a body still arriving, a reply not taken) makes room before any idle one,
// for any new connection: one whose request is whole or one whose request is not. An evicted
// request's share of the request budget comes back, and a reply not taken is cut.
TEST_F(ServerTest, AtTheCapStalledExchangesMakeRoomBeforeIdleConnections) {
  auto counters = std::make_shared<ServerCounters>();
  Start(
      [](Request& r) {
        // Far beyond what the sockets buffer.
        if (r.path == "/large") return Response{200, {}, std::string(32 << 20, 'x')};
        return Response{200, {}, r.method + " " + r.path + " " + r.body};
      },
      CappedSettings(4, counters, 1s));

  auto idle = IdleConnection(port_, "idle");
  ASSERT_TRUE(idle);
  std::map<std::string, std::unique_ptr<TestConnection>> stalled;
  stalled["head"] = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled["head"]->Send("GET /head HTTP/1.1\r\nHo"));
  stalled["body"] = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(
      stalled["body"]->Send("POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: 20\r\n\r\nhalf"));
  ASSERT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 20; }));
  stalled["reply"] = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled["reply"]->Send(Get("/large")));
  ASSERT_TRUE(WaitUntil([&] { return counters->reply_bytes_reserved.load() > 0; }));
  std::this_thread::sleep_for(1500ms);

  // The first new connection has not sent a whole request; it stays in the middle of it, far
  // from stalling while the others come.
  const std::string newcomers[] = {"GET /a HTTP/1.1\r\nHost: te", Get("/b"), Get("/c")};
  std::vector<std::unique_ptr<TestConnection>> admitted;
  for (const std::string& sends : newcomers) {
    SCOPED_TRACE(sends);
    admitted.push_back(std::make_unique<TestConnection>(port_));
    ASSERT_TRUE(admitted.back()->Send(sends));
    std::string closed;
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& [name, conn] : stalled) {
        if (conn->PeerClosed()) closed = name;
      }
      return !closed.empty();
    }));
    stalled.erase(closed);
  }
  EXPECT_TRUE(stalled.empty());
  EXPECT_EQ(counters->evicted_unfinished.load(), 3u);
  EXPECT_EQ(counters->evicted.load(), 0u);
  EXPECT_FALSE(idle->WaitClosed(50ms));
  EXPECT_TRUE(WaitUntil([&] { return counters->body_bytes_reserved.load() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return counters->reply_bytes_reserved.load() == 0; }));

  // None stalled any more: the connection idle longest makes room.
  TestConnection last(port_);
  ASSERT_TRUE(last.Send(Get("/d")));
  EXPECT_TRUE(idle->WaitClosed(5s));
  EXPECT_EQ(counters->evicted.load(), 1u);
  EXPECT_EQ(counters->refused.load(), 0u);
}

// Below the cap nothing is closed to make room, however slowly a request arrives: a request
// sent in pieces for several times the grace is answered.
TEST_F(ServerTest, BelowTheCapASlowRequestIsServed) {
  auto counters = std::make_shared<ServerCounters>();
  Start(EchoHandler(seen_), CappedSettings(3, counters, 50ms));
  auto idle = IdleConnection(port_, "idle");
  ASSERT_TRUE(idle);
  TestConnection slow(port_);
  const std::string request = Post("/slow", "trickled");
  for (size_t at = 0; at < request.size(); at += 20) {
    ASSERT_TRUE(slow.Send(request.substr(at, 20)));
    std::this_thread::sleep_for(60ms);
  }
  std::optional<HttpReply> reply = slow.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /slow trickled");
  EXPECT_EQ(counters->evicted.load() + counters->evicted_unfinished.load(), 0u);
}

// Many clients at once against a small cap, each keeping a few idle connections: every
// connection is answered or closed, none is left waiting, and the server never holds more
// than the cap and the few connections waiting for room.
TEST_F(ServerTest, ACrowdAtTheCapIsAnsweredOrClosedNeverLeftWaiting) {
  auto counters = std::make_shared<ServerCounters>();
  Start(EchoHandler(seen_), CappedSettings(8, counters));

  std::atomic<bool> running{true};
  std::atomic<uint64_t> most_open{0};
  std::thread sampler([&] {
    while (running.load()) {
      const uint64_t open = counters->open.load();
      if (open > most_open.load()) most_open = open;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> answered{0};
  std::atomic<int> closed{0};
  std::atomic<int> left_waiting{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c) {
    clients.emplace_back([&] {
      std::vector<std::unique_ptr<TestConnection>> kept;
      for (int i = 0; i < 25; ++i) {
        auto conn = std::make_unique<TestConnection>(port_);
        if (!conn->Send(Get("/crowd"))) {
          ++closed;
          continue;
        }
        if (conn->ReadReply(5s)) {
          ++answered;
        } else if (conn->WaitClosed(1s)) {
          ++closed;
        } else {
          ++left_waiting;
        }
        kept.push_back(std::move(conn));
        if (kept.size() > 3) kept.erase(kept.begin());
      }
    });
  }
  for (std::thread& t : clients) t.join();
  running = false;
  sampler.join();

  EXPECT_EQ(left_waiting.load(), 0);
  EXPECT_EQ(answered.load() + closed.load(), 12 * 25);
  EXPECT_GT(answered.load(), 12 * 25 / 2);
  EXPECT_GT(counters->evicted.load(), 0u);
  EXPECT_LE(most_open.load(), 8 + kConnectionsBeyondCap);
  EXPECT_TRUE(WaitUntil([&] { return counters->open.load() <= 8; })) << counters->open.load();
}

// A handler answering "/reserved/N" with N bytes that it reserves first, and "/built/N" with N
// bytes that it does not.
Response SizedReply(Request& r) {
  const bool reserved = r.path.starts_with("/reserved/");
  const size_t size = std::stoul(r.path.substr(r.path.rfind('/') + 1));
  if (reserved && !r.ReserveReply(size)) return BusyResponse();
  return Response{200, {}, std::string(size, 'r')};
}

// Replies beyond the free reply size draw on the request budget. A handler that can bound its
// reply reserves it before building it, and answers BusyResponse when refused; a reply built
// without a reservation that the budget cannot cover is not sent, and the server answers 503
// itself. Either way the connection closes after the 503, and what was reserved comes back.
TEST_F(ServerTest, RepliesBeyondTheFreeSizeDrawOnTheRequestBudget) {
  auto counters = std::make_shared<ServerCounters>();
  ServerSettings settings;
  settings.free_reply_bytes = 1000;
  settings.request_budget_bytes = 5000;
  settings.counters = counters;
  Start(SizedReply, settings);
  struct Case {
    std::string target;
    int status;
    size_t body_size;
  };
  const std::string busy_body = "503 Service Unavailable";
  const Case cases[] = {
      {"/reserved/800", 200, 800},
      {"/reserved/4000", 200, 4000},
      {"/built/4000", 200, 4000},
      {"/reserved/6000", 503, busy_body.size()},
      {"/built/6000", 503, busy_body.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(Get(c.target)));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.size(), c.body_size);
    if (c.status == 503) {
      EXPECT_EQ(reply->body, busy_body);
      EXPECT_EQ(reply->Header("Retry-After"), "1");
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(3s));
    } else {
      EXPECT_EQ(reply->Header("Connection"), "");
      EXPECT_FALSE(conn.WaitClosed(50ms));
    }
    EXPECT_TRUE(WaitUntil([&] { return counters->reply_bytes_reserved.load() == 0; }));
  }
  EXPECT_EQ(counters->replies_refused.load(), 2u);
}

// A reply holds its share of the budget for as long as it is being sent, however slowly the
// client takes it; the request's body gives its share back as soon as the handler has answered.
TEST_F(ServerTest, AReplyHoldsItsShareUntilItHasBeenSent) {
  auto counters = std::make_shared<ServerCounters>();
  ServerSettings settings;
  settings.free_body_bytes = 10;
  settings.free_reply_bytes = 1000;
  settings.request_budget_bytes = 48 << 20;
  settings.counters = counters;
  Start(SizedReply, settings);
  // Far beyond what the sockets buffer.
  constexpr size_t kLarge = 32 << 20;

  TestConnection slow(port_);
  ASSERT_TRUE(slow.Send("POST /built/" + std::to_string(kLarge) +
                        " HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n" +
                        std::string(1000, 'b')));
  ASSERT_TRUE(WaitUntil([&] { return counters->reply_bytes_reserved.load() == kLarge; }))
      << counters->reply_bytes_reserved.load();
  EXPECT_EQ(counters->body_bytes_reserved.load(), 0u);

  auto reserve = [&](size_t size) {
    TestConnection conn(port_);
    EXPECT_TRUE(conn.Send(Get("/reserved/" + std::to_string(size))));
    std::optional<HttpReply> reply = conn.ReadReply();
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(reserve(20 << 20), 503);
  EXPECT_EQ(reserve(10 << 20), 200);

  std::optional<HttpReply> large = slow.ReadReply(30s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body.size(), kLarge);
  EXPECT_TRUE(WaitUntil([&] { return counters->reply_bytes_reserved.load() == 0; }));
  EXPECT_EQ(reserve(20 << 20), 200);
}

// The head of a request is due within the head limit and the whole request within the read
// limit, both counted from its start.
TEST_F(ServerTest, TheHeadIsDueWithinTheHeadLimitAndTheBodyWithinTheReadLimit) {
  ServerSettings settings;
  settings.head_timeout = 300ms;
  settings.read_timeout = 20s;
  Start(EchoHandler(seen_), settings);

  for (const std::string& start : {std::string(), Get("/first")}) {
    SCOPED_TRACE(start.empty() ? "new connection" : "kept-alive connection");
    TestConnection slow_head(port_);
    if (!start.empty()) {
      ASSERT_TRUE(slow_head.Send(start));
      ASSERT_TRUE(slow_head.ReadReply());
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow_head.Send("GET / HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow_head.WaitClosed(10s));
    // Far sooner than the read limit.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  }

  TestConnection slow_body(port_);
  ASSERT_TRUE(slow_body.Send("POST /b HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n\r\na"));
  for (const char* piece : {"b", "c"}) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(slow_body.Send(piece));
  }
  std::optional<HttpReply> reply = slow_body.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /b abc");
}

// Bodies up to the free size are always read; larger ones are covered by the shared budget
// or answered 503 with Retry-After without being read, and what they reserved comes back
// when the request ends, however it ends.
TEST_F(ServerTest, BodiesBeyondTheFreeSizeShareABudgetAndAreRefusedWhenItIsSpent) {
  auto counters = std::make_shared<ServerCounters>();
  ServerSettings settings;
  settings.free_body_bytes = 1000;
  settings.request_budget_bytes = 5000;
  settings.read_timeout = 1s;
  settings.counters = counters;
  Start(EchoHandler(seen_), settings);
  auto reserved = [&] { return counters->body_bytes_reserved.load(); };
  auto expect_busy = [&](const std::string& request) {
    const size_t before = seen_->count();
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(request));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->Header("Retry-After"), "1");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_EQ(reply->raw.substr(0, 12), "HTTP/1.1 503");  // no 100 Continue before it
    EXPECT_TRUE(conn.WaitClosed(3s));
    EXPECT_EQ(seen_->count(), before);
  };
  auto expect_served = [&](const std::string& request, size_t body_size) {
    TestConnection conn(port_);
    ASSERT_TRUE(conn.Send(request));
    std::optional<HttpReply> reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), std::string("POST / ").size() + body_size);
  };

  // One stalled body holds 4000 of the 5000 bytes.
  auto stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 4000\r\n\r\n" +
                            std::string(100, 's')));
  ASSERT_TRUE(WaitUntil([&] { return reserved() == 4000; })) << reserved();

  std::string chunked = "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "258\r\n" + std::string(600, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  {
    SCOPED_TRACE("declared length beyond what is left");
    expect_busy(Post("/", std::string(2000, 'b')));
  }
  {
    SCOPED_TRACE("expecting 100 Continue");
    expect_busy(
        "POST / HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n");
  }
  {
    SCOPED_TRACE("chunks beyond what is left");
    expect_busy(chunked);
  }
  {
    SCOPED_TRACE("within the free size");
    expect_served(Post("/", std::string(1000, 'f')), 1000);
  }
  EXPECT_EQ(counters->bodies_refused.load(), 3u);
  EXPECT_EQ(reserved(), 4000u);

  // The stalled client leaves: its share comes back, and the bodies refused before fit.
  stalled.reset();
  ASSERT_TRUE(WaitUntil([&] { return reserved() == 0; })) << reserved();
  expect_served(Post("/", std::string(2000, 'b')), 2000);
  expect_served(chunked, 2400);
  EXPECT_TRUE(WaitUntil([&] { return reserved() == 0; })) << reserved();

  // A body that stalls until the read limit gives its share back when the limit closes it.
  stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 4500\r\n\r\nx"));
  ASSERT_TRUE(WaitUntil([&] { return reserved() == 4500; })) << reserved();
  EXPECT_TRUE(stalled->WaitClosed(5s));
  EXPECT_TRUE(WaitUntil([&] { return reserved() == 0; })) << reserved();

  // And so does one still being read when the server shuts down.
  stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 4500\r\n\r\nx"));
  ASSERT_TRUE(WaitUntil([&] { return reserved() == 4500; })) << reserved();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_EQ(reserved(), 0u);
  EXPECT_EQ(counters->open.load(), 0u);
}

// Heads whose cost goes beyond the free size draw on the request budget that bodies draw on
// too, as their bytes arrive and before they are parsed; one the budget cannot cover is
// answered 503 with Retry-After and not read further. A head of many small fields costs more
// than one of the same size with one field. What a head reserved comes back however its
// request ends.
TEST_F(ServerTest, HeadsBeyondTheFreeSizeDrawOnTheRequestBudgetAndAreRefusedWhenItIsSpent) {
  auto counters = std::make_shared<ServerCounters>();
  ServerSettings settings;
  settings.free_head_bytes = 32 << 10;
  settings.free_body_bytes = 1000;
  settings.request_budget_bytes = 1 << 20;
  settings.read_timeout = 1s;
  settings.counters = counters;
  Start(EchoHandler(seen_), settings);
  auto heads = [&] { return counters->head_bytes_reserved.load(); };
  auto bodies = [&] { return counters->body_bytes_reserved.load(); };
  auto reply_to = [&](const std::string& request) {
    TestConnection conn(port_);
    // A refused head may be reset before all of it is sent.
    conn.Send(request);
    std::optional<HttpReply> reply = conn.ReadReply();
    if (reply && reply->status == 503) {
      EXPECT_EQ(reply->Header("Retry-After"), "1");
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed(3s));
    }
    return reply ? reply->status : 0;
  };
  const std::string stalled_head =
      "GET / HTTP/1.1\r\nHost: test\r\nX-Filler: " + std::string(200'000, 'a');
  const std::string large_head = Get("/", "X-Filler: " + std::string(200'000, 'b') + "\r\n");
  std::string small_fields;
  for (int i = 0; i < 8000; ++i) small_fields += "a:\r\n";
  const std::string one_field = "X-Filler: " + std::string(small_fields.size() - 12, 'c') + "\r\n";

  // A head that never ends holds about two thirds of the budget once the server has read all
  // of it, which the reservation shows by no longer growing.
  auto stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send(stalled_head));
  uint64_t held = 0;
  ASSERT_TRUE(WaitUntil([&] {
    held = heads();
    std::this_thread::sleep_for(50ms);
    return held > 400'000 && heads() == held;
  })) << heads();
  {
    SCOPED_TRACE("a head beyond what is left");
    EXPECT_EQ(reply_to(large_head), 503);
  }
  {
    SCOPED_TRACE("32 KB of four-byte fields");
    EXPECT_EQ(reply_to(Get("/", small_fields)), 503);
  }
  {
    SCOPED_TRACE("32 KB in one field");
    EXPECT_EQ(reply_to(Get("/", one_field)), 200);
  }
  {
    SCOPED_TRACE("a head within the free size");
    EXPECT_EQ(reply_to(Post("/", "small")), 200);
  }
  EXPECT_EQ(counters->heads_refused.load(), 2u);
  EXPECT_EQ(counters->bodies_refused.load(), 0u);
  EXPECT_EQ(seen_->count(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return heads() == held; })) << heads();

  // The stalled client leaves: its share comes back, and the head refused before fits.
  stalled.reset();
  ASSERT_TRUE(WaitUntil([&] { return heads() == 0; })) << heads();
  EXPECT_EQ(reply_to(large_head), 200);
  ASSERT_TRUE(WaitUntil([&] { return heads() == 0; })) << heads();

  // Heads and bodies share the one budget.
  stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send("POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 900000\r\n\r\nx"));
  ASSERT_TRUE(WaitUntil([&] { return bodies() == 900'000; })) << bodies();
  EXPECT_EQ(reply_to(large_head), 503);
  stalled.reset();
  ASSERT_TRUE(WaitUntil([&] { return bodies() == 0; })) << bodies();
  EXPECT_EQ(reply_to(large_head), 200);
  EXPECT_TRUE(WaitUntil([&] { return heads() == 0; })) << heads();

  // A head that stalls until the read limit gives its share back when the limit closes it.
  stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send(stalled_head));
  ASSERT_TRUE(WaitUntil([&] { return heads() == held; })) << heads();
  EXPECT_TRUE(stalled->WaitClosed(5s));
  EXPECT_TRUE(WaitUntil([&] { return heads() == 0; })) << heads();

  // And so does one still being read when the server shuts down.
  stalled = std::make_unique<TestConnection>(port_);
  ASSERT_TRUE(stalled->Send(stalled_head));
  ASSERT_TRUE(WaitUntil([&] { return heads() == held; })) << heads();
  EXPECT_TRUE(server_->Shutdown(5s));
  EXPECT_EQ(heads(), 0u);
  EXPECT_EQ(counters->open.load(), 0u);
}

// Bytes the process's allocator has handed out and not taken back.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A handler that holds each request until the test lets it go.
class HoldingHandler {
 public:
  Handler Make() {
    return [this](Request&) {
      std::unique_lock lock(mu_);
      ++entered_;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_ >= entered_; });
      return Response{200, {}, "held"};
    };
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

// While a large head is handled, what it has reserved of the budget covers what the parsed
// head really holds, and not many times over, whatever its shape.
TEST_F(ServerTest, AHeadsReservationCoversWhatTheParsedHeadHolds) {
  auto counters = std::make_shared<ServerCounters>();
  ServerSettings settings;
  settings.counters = counters;
  HoldingHandler holding;
  Start(holding.Make(), settings);
  constexpr size_t kBytes = (1 << 20) - 1024;
  // As many lines as fit the head, or as the parser takes beside Host.
  auto fields = [](const std::string& line) {
    std::string text;
    for (size_t lines = 1; text.size() + line.size() < kBytes && lines < kMaxFieldLines; ++lines)
      text += line;
    return text;
  };
  struct Case {
    const char* name;
    std::function<std::string()> request;
  };
  const Case cases[] = {
      {"one large field",
       [] { return Get("/", "X-Filler: " + std::string(kBytes, 'f') + "\r\n"); }},
      {"four-byte fields", [&] { return Get("/", fields("a:\r\n")); }},
      {"16-byte names and values",
       [&] { return Get("/", fields("abcdefghijklmnop: 0123456789abcdef\r\n")); }},
      {"a large target", [] { return Get("/" + std::string(kBytes, 'p')); }},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(port_);
    // The connection's own objects exist before the figure that the head is measured from.
    ASSERT_TRUE(conn.Send(Get("/warm")));
    ASSERT_TRUE(holding.WaitEntered(++requests));
    holding.Release();
    ASSERT_TRUE(conn.ReadReply());
    std::this_thread::sleep_for(50ms);
    const size_t before = AllocatedBytes();
    ASSERT_TRUE(conn.Send(c.request()));
    ASSERT_TRUE(holding.WaitEntered(++requests));
    const int64_t held = static_cast<int64_t>(AllocatedBytes()) - static_cast<int64_t>(before);
    const int64_t reserved = static_cast<int64_t>(counters->head_bytes_reserved.load());
    holding.Release();
    std::optional<HttpReply> reply = conn.ReadReply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Allowing for what the request's own objects and the allocator's caches hold.
    EXPECT_GE(reserved, held - (32 << 10)) << "held " << held;
    EXPECT_LE(reserved, 3 * held) << "held " << held;
  }
  EXPECT_TRUE(WaitUntil([&] { return counters->head_bytes_reserved.load() == 0; }));
}

// A kept-alive connection waiting for its next request holds no read buffer, however large
// its last request's head was: a crowd of idle connections costs little more than their
// sockets.
TEST_F(ServerTest, AnIdleConnectionHoldsNoReadBuffer) {
  Start([](Request&) { return Response{200, {}, "ok"}; });
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a small request", Get("/")},
      {"a 300 KB head", Get("/", "X-Filler: " + std::string(300'000, 'f') + "\r\n")},
  };
  constexpr size_t kConnections = 20;
  // Less than the read buffer that a request of the usual size takes.
  constexpr int64_t kMostPerConnection = 8 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TestConnection>> idle;
    const auto before = static_cast<int64_t>(AllocatedBytes());
    for (size_t i = 0; i < kConnections; ++i) {
      idle.push_back(std::make_unique<TestConnection>(port_));
      ASSERT_TRUE(idle.back()->Send(c.request));
      std::optional<HttpReply> reply = idle.back()->ReadReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200);
    }
    int64_t per_connection = 0;
    const bool settled = WaitUntil([&] {
      per_connection =
          (static_cast<int64_t>(AllocatedBytes()) - before) / static_cast<int64_t>(kConnections);
      return per_connection < kMostPerConnection;
    });
    EXPECT_TRUE(settled) << per_connection << " bytes per idle connection";
  }
}

TEST(ServerListenTest, ReportsAddressesThatCannotBeListenedOn) {
  Server taken([](Request&) { return Response{}; });
  ASSERT_FALSE(taken.Listen("127.0.0.1", 0));
  const int busy_port = taken.port();
  struct Case {
    std::string host;
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"::1", 5000, "listen tcp ::1:5000: too many colons in address"},
      {"[::1", 5000, "listen tcp [::1:5000: missing ']' in address"},
      {"127.0.0.1", 70000, "listen tcp 127.0.0.1:70000: invalid port"},
      {"127.0.0.1", -1, "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1", busy_port,
       "listen tcp 127.0.0.1:" + std::to_string(busy_port) + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    Server server([](Request&) { return Response{}; });
    EXPECT_EQ(server.Listen(c.host, c.port).message(), c.error);
  }
}

TEST(ServerListenTest, ListensOnLiteralAndNamedHosts) {
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    Server server([](Request&) { return Response{200, {}, "hi"}; });
    const Error error = server.Listen(host, 0);
    if (error && host == "[::1]" && error.message().find("bind:") != std::string::npos) {
      GTEST_SKIP() << "no IPv6 loopback: " << error.message();
    }
    ASSERT_FALSE(error) << error.message();
    server.Start();
    if (host != "[::1]") {
      auto reply = ParseReply(RawExchange(server.port(), Get("/", "Connection: close\r\n")));
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "hi");
    }
    EXPECT_TRUE(server.Shutdown(5s));
  }
}

}  // namespace
}  // namespace ciconfig::http
