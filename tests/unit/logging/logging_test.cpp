// The request logging middleware: the request ID header, the request logger in the context,
// the records it writes and the status it reports, seen through the tree handler's output.
#include "serve/logging.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"
#include "http/response_writer.h"
#include "support.h"

namespace ciconfig::serve {
namespace {

using ciconfig::testing::ParseReply;
using namespace std::chrono_literals;

// Collects the tree handler's lines.
class CaptureOutput : public cilogger::Output {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct LoggedRecord {
  std::string level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string Attr(const std::string& key) const {
    for (const auto& [k, v] : attrs) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& kv : attrs) keys.push_back(kv.first);
    return keys;
  }
};

std::string StripColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      i = text.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Reads records back from the tree form: "hh:mm:ss LEVEL message" followed by
// "  ├─ key: value" lines.
std::vector<LoggedRecord> ParseRecords(const std::string& coloured) {
  std::vector<LoggedRecord> records;
  std::istringstream lines(StripColours(coloured));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) == 0) {
      const size_t start = line.find(' ', line.find("\u2500")) + 1;
      const size_t colon = line.find(": ", start);
      records.back().attrs.emplace_back(line.substr(start, colon - start), line.substr(colon + 2));
      continue;
    }
    std::istringstream head(line);
    LoggedRecord r;
    std::string clock;
    head >> clock >> r.level;
    std::getline(head >> std::ws, r.message);
    records.push_back(r);
  }
  return records;
}

class LoggingMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::make_unique<cilogger::Logger>(cilogger::Default()); }
  void TearDown() override { cilogger::SetDefault(*saved_); }

  void CaptureLogs(int level) {
    cilogger::SetDefault(cilogger::Logger(
        std::make_shared<cilogger::TreeHandler>(cilogger::HandlerOptions{level}, output_)));
  }

  // Runs one request through the middleware around `handler`.
  http::BufferedResponseWriter Serve(const http::Handler& handler,
                                     const std::string& method = "POST",
                                     const std::string& path = "/ciconfig") {
    http::Request request;
    request.method = method;
    request.path = path;
    request.raw_path = path;
    request.target = path + "?x=1";
    request.raw_query = "x=1";
    request.has_query = true;
    http::BufferedResponseWriter writer(false);
    LoggingMiddleware(handler)(writer, request);
    EXPECT_EQ(request.context.Value(kLoggerKey), nullptr);  // the caller's context is back
    return writer;
  }

  std::unique_ptr<cilogger::Logger> saved_;
  std::shared_ptr<CaptureOutput> output_ = std::make_shared<CaptureOutput>();
};

TEST_F(LoggingMiddlewareTest, TagsTheRequestAndLogsItsCompletion) {
  CaptureLogs(cilogger::kDebug);
  std::string seen_id;
  http::BufferedResponseWriter writer = Serve([&](http::ResponseWriter& w, http::Request& r) {
    seen_id = w.Header().Get("X-Request-ID");
    const std::any* stored = r.context.Value(kLoggerKey);
    ASSERT_NE(stored, nullptr);
    const auto* logger = std::any_cast<cilogger::Logger>(stored);
    ASSERT_NE(logger, nullptr);
    logger->Info("inner record", "detail", 1);
    w.WriteHeader(401);
  });

  // The header goes out under its canonical name, set before the handler ran.
  const std::string wire = writer.Serialize(true, 11);
  EXPECT_NE(wire.find("\r\nX-Request-Id: " + seen_id + "\r\n"), std::string::npos) << wire;
  ASSERT_EQ(seen_id.size(), 26u);

  const std::vector<LoggedRecord> records = ParseRecords(output_->text());
  ASSERT_EQ(records.size(), 3u) << output_->text();
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].message, "generate reqeust ID");
  EXPECT_EQ(records[0].Keys(), std::vector<std::string>{"request_id"});
  EXPECT_EQ(records[0].Attr("request_id"), seen_id);

  EXPECT_EQ(records[1].message, "inner record");
  EXPECT_EQ(records[1].Keys(), (std::vector<std::string>{"request_id", "detail"}));
  EXPECT_EQ(records[1].Attr("request_id"), seen_id);

  const LoggedRecord& done = records[2];
  EXPECT_EQ(done.level, "INFO");
  EXPECT_EQ(done.message, "request completed");
  EXPECT_EQ(done.Keys(),
            (std::vector<std::string>{"request_id", "status", "elapse_time_ms", "method", "path"}));
  EXPECT_EQ(done.Attr("request_id"), seen_id);
  EXPECT_EQ(done.Attr("status"), "401");
  EXPECT_EQ(done.Attr("method"), "POST");
  EXPECT_EQ(done.Attr("path"), "/ciconfig");
  EXPECT_GE(std::stod(done.Attr("elapse_time_ms")), 0.0);
}

TEST_F(LoggingMiddlewareTest, ReportsTheStatusTheHandlerWrote) {
  CaptureLogs(cilogger::kInfo);
  struct Case {
    const char* name;
    http::Handler handler;
    std::string logged_status;
    int sent_status;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, "200", 200},
      {"body only", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{}"); }, "200",
       200},
      {"explicit status",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(400);
         (void)w.Write("bad");
       },
       "400", 400},
      // Every call is recorded, though only the first reaches the client.
      {"status twice",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(201);
         w.WriteHeader(500);
       },
       "500", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ParseRecords(output_->text()).size();
    http::BufferedResponseWriter writer = Serve(c.handler);
    EXPECT_EQ(writer.status(), c.sent_status);
    const std::vector<LoggedRecord> records = ParseRecords(output_->text());
    // Without DEBUG the completion record is the only one.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().message, "request completed");
    EXPECT_EQ(records.back().Attr("status"), c.logged_status);
  }
}

TEST_F(LoggingMiddlewareTest, ReplacesAnEarlierRequestIdAndMeasuresTheHandler) {
  CaptureLogs(cilogger::kInfo);
  http::BufferedResponseWriter writer = Serve(
      [](http::ResponseWriter& w, http::Request&) {
        std::this_thread::sleep_for(20ms);
        (void)w.Write("x");
      },
      "GET", "/a b");
  auto reply = ParseReply(writer.Serialize(true, 11));
  ASSERT_TRUE(reply);
  // A writer starting with a stale ID.
  http::BufferedResponseWriter stale(false);
  stale.Header().Add("x-request-id", "stale");
  http::Request request;
  LoggingMiddleware([](http::ResponseWriter&, http::Request&) {})(stale, request);
  auto stale_reply = ParseReply(stale.Serialize(true, 11));
  ASSERT_TRUE(stale_reply);
  int ids = 0;
  for (const auto& [name, value] : stale_reply->headers) {
    EXPECT_NE(name, "x-request-id");
    if (name != "X-Request-Id") continue;
    ++ids;
    EXPECT_NE(value, "stale");
  }
  EXPECT_EQ(ids, 1);

  const std::vector<LoggedRecord> records = ParseRecords(output_->text());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Attr("method"), "GET");
  EXPECT_EQ(records[0].Attr("path"), "/a b");  // decoded, without the query
  EXPECT_GE(std::stod(records[0].Attr("elapse_time_ms")), 20.0);
  EXPECT_LT(reply->Header("X-Request-Id"), stale_reply->Header("X-Request-Id"));
}

}  // namespace
}  // namespace ciconfig::serve
