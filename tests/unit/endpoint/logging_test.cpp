// Request logging: the request ID, the request logger that carries it, and the completion
// record, seen through the tree handler's output.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"
#include "endpoint/request_log.h"
#include "support.h"

namespace ciconfig::endpoint {
namespace {

using namespace std::chrono_literals;

// Collects the tree handler's lines.
class CaptureOutput : public cilogger::Output {
 public:
  // Nothing is put between two calls, so ParseRecords relies on the newlines that the handler's
  // text brings along.
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  // Returns a copy made under the lock, which stays valid while further lines arrive.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The attributes are a list and not a map, so that tests can check their order and would notice a
// repeated key.
struct LoggedRecord {
  std::string level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
  // Returns the first match. The marker keeps a missing key apart from an empty value, and it
  // makes std::stod throw where a number was expected.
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

// Drops everything from an escape character through the next m. For example, "\033[32mINFO\033[0m"
// becomes INFO.
std::string StripColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      // This moves to the m itself, and the loop's increment then steps past it.
      i = text.find('m', i);
      // A sequence without an m drops the rest of the text. Going on with npos would wrap the
      // index to 0 at the increment and scan the text again without end.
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
  // An indented line belongs to the record begun last, so the text has to start with a head line;
  // the vector has no last element before that.
  std::vector<LoggedRecord> records;
  std::istringstream lines(StripColours(coloured));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  ", 0) == 0) {
      // Searching from the dash skips the indent's spaces. The first space after the dash ends the
      // branch mark, and the key starts right behind it.
      const size_t start = line.find(' ', line.find("\u2500")) + 1;
      // The first ": " after the key ends it, so a value may itself contain ": ".
      const size_t colon = line.find(": ", start);
      records.back().attrs.emplace_back(line.substr(start, colon - start), line.substr(colon + 2));
      continue;
    }
    std::istringstream head(line);
    LoggedRecord r;
    std::string clock;
    head >> clock >> r.level;
    // std::ws skips the blanks after the level, and getline then takes the rest of the line, so a
    // message keeps its inner spaces.
    std::getline(head >> std::ws, r.message);
    records.push_back(r);
  }
  return records;
}

// The default logger is shared by the whole process. The fixture copies it before each test and
// puts it back afterwards, so a test's capture does not leak into the next one.
class RequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::make_unique<cilogger::Logger>(cilogger::Default()); }
  void TearDown() override { cilogger::SetDefault(*saved_); }

  // Both tests call this before they create a RequestLog, so that its records reach output_.
  // Records below the given level are left out.
  void CaptureLogs(int level) {
    cilogger::SetDefault(cilogger::Logger(
        std::make_shared<cilogger::TreeHandler>(cilogger::HandlerOptions{level}, output_)));
  }

  // The target and the raw query carry ?x=1 while path does not, which lets a test see that the
  // logged path comes without the query.
  static http::Request Request(const std::string& method, const std::string& path) {
    http::Request request;
    request.method = method;
    request.path = path;
    request.raw_path = path;
    request.target = path + "?x=1";
    request.raw_query = "x=1";
    request.has_query = true;
    return request;
  }

  std::unique_ptr<cilogger::Logger> saved_;
  std::shared_ptr<CaptureOutput> output_ = std::make_shared<CaptureOutput>();
};

TEST_F(RequestLogTest, TagsTheRequestAndLogsItsCompletion) {
  CaptureLogs(cilogger::kDebug);
  std::string id;
  {
    // The block ends the log's life before the output is read. The ID is copied out first because
    // it is needed after that.
    const RequestLog log;
    id = log.id();
    log.logger().Info("inner record", "detail", 1);
    // The records of a request go out together, when its log ends.
    EXPECT_EQ(output_->text(), "");
    log.Completed(401, Request("POST", "/ciconfig"));
  }
  ASSERT_EQ(id.size(), 26u);

  const std::vector<LoggedRecord> records = ParseRecords(output_->text());
  // The three are the DEBUG record about the new ID, the test's own record and the completion
  // record, in the order they were logged.
  ASSERT_EQ(records.size(), 3u) << output_->text();
  EXPECT_EQ(records[0].level, "DEBUG");
  EXPECT_EQ(records[0].message, "generate reqeust ID");
  EXPECT_EQ(records[0].Keys(), std::vector<std::string>{"request_id"});
  EXPECT_EQ(records[0].Attr("request_id"), id);

  EXPECT_EQ(records[1].message, "inner record");
  // The test passed just the detail key; request_id comes from the request's logger and stands
  // first.
  EXPECT_EQ(records[1].Keys(), (std::vector<std::string>{"request_id", "detail"}));
  EXPECT_EQ(records[1].Attr("request_id"), id);

  const LoggedRecord& done = records[2];
  EXPECT_EQ(done.level, "INFO");
  EXPECT_EQ(done.message, "request completed");
  EXPECT_EQ(done.Keys(),
            (std::vector<std::string>{"request_id", "status", "elapse_time_ms", "method", "path"}));
  EXPECT_EQ(done.Attr("request_id"), id);
  EXPECT_EQ(done.Attr("status"), "401");
  EXPECT_EQ(done.Attr("method"), "POST");
  EXPECT_EQ(done.Attr("path"), "/ciconfig");
  EXPECT_GE(std::stod(done.Attr("elapse_time_ms")), 0.0);
}

TEST_F(RequestLogTest, MeasuresFromItsStartAndGivesEachRequestALaterId) {
  CaptureLogs(cilogger::kInfo);
  std::string first_id;
  {
    const RequestLog log;
    first_id = log.id();
    // sleep_for blocks for at least the given time, so the lower bound of 20.0 below holds however
    // slow the machine is.
    std::this_thread::sleep_for(20ms);
    log.Completed(200, Request("GET", "/a b"));
  }
  // This log is still alive when the output is read and is not completed, so it adds nothing to
  // the single record expected below.
  const RequestLog second;
  // IDs are compared as strings: a later request's ID has to sort after an earlier one.
  EXPECT_LT(first_id, second.id());

  // Without DEBUG the completion record is the only one.
  const std::vector<LoggedRecord> records = ParseRecords(output_->text());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Attr("method"), "GET");
  EXPECT_EQ(records[0].Attr("path"), "/a b");  // decoded, without the query
  EXPECT_GE(std::stod(records[0].Attr("elapse_time_ms")), 20.0);
}

}  // namespace
}  // namespace ciconfig::endpoint
