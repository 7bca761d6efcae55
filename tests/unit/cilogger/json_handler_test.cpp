// The JSON handler, read back by a JSON parser: one object a line, its members in order and
// of the right types, texts from outside escaped so that the parser gets them back (and no
// raw control byte reaches the line), long texts cut, bound attributes and groups nested.
#include "cilogger/json_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cilogger/logger.h"
#include "cilogger/output.h"

namespace ciconfig::cilogger {
namespace {

namespace json = boost::json;

class CaptureOutput : public Output {
 public:
  void WriteLine(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++writes_;
    text_ += text;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Each line parsed on its own; a line that is no JSON object fails the test.
  std::vector<json::object> Objects() {
    std::vector<json::object> objects;
    const std::string all = text();
    EXPECT_TRUE(all.empty() || all.back() == '\n') << all;
    size_t begin = 0;
    for (size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', begin)) {
      const std::string line = all.substr(begin, end - begin);
      begin = end + 1;
      boost::system::error_code ec;
      json::value value = json::parse(line, ec);
      EXPECT_FALSE(ec) << ec.message() << ": " << line;
      EXPECT_TRUE(value.is_object()) << line;
      if (!ec && value.is_object()) objects.push_back(std::move(value.as_object()));
    }
    return objects;
  }

 private:
  std::mutex mu_;
  int writes_ = 0;
  std::string text_;
};

struct Fixture {
  std::shared_ptr<CaptureOutput> out = std::make_shared<CaptureOutput>();
  std::shared_ptr<JsonHandler> handler = std::make_shared<JsonHandler>(HandlerOptions{kDebug}, out);
  Logger logger() const { return Logger(handler); }
};

std::vector<std::string> Keys(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

std::string Text(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : "(not a string)";
}

TEST(JsonHandler, WritesOneObjectALineWithTimeLevelMessageAndTheAttributesInOrder) {
  Fixture f;
  // 2026-01-02T14:03:27.045Z
  const auto time = std::chrono::system_clock::from_time_t(1767362607) +
                    std::chrono::milliseconds(45) + std::chrono::microseconds(900);
  f.handler->Handle(Record{time,
                           kInfo,
                           "request completed",
                           {{"status", 200},
                            {"elapse_time_ms", 0.052},
                            {"method", "POST"},
                            {"offset", int64_t{-7}},
                            {"bytes", uint64_t{18446744073709551615u}},
                            {"changed", true},
                            {"error", Error("remote not found")}}});
  EXPECT_EQ(f.out->text(),
            "{\"time\":\"2026-01-02T14:03:27.045Z\",\"level\":\"INFO\",\"msg\":\"request "
            "completed\",\"status\":200,\"elapse_time_ms\":0.052,\"method\":\"POST\",\"offset\":-"
            "7,\"bytes\":18446744073709551615,\"changed\":true,\"error\":\"remote not found\"}\n");
  const std::vector<json::object> objects = f.out->Objects();
  ASSERT_EQ(objects.size(), 1u);
  const json::object& o = objects[0];
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"time", "level", "msg", "status", "elapse_time_ms",
                                               "method", "offset", "bytes", "changed", "error"}));
  EXPECT_EQ(o.at("status").as_int64(), 200);
  EXPECT_DOUBLE_EQ(o.at("elapse_time_ms").as_double(), 0.052);
  EXPECT_EQ(o.at("bytes").as_uint64(), 18446744073709551615u);
  EXPECT_TRUE(o.at("changed").as_bool());

  // The clock of now, to the millisecond, in UTC.
  f.logger().Warn("now");
  const std::string now = Text(f.out->Objects().at(1).at("time"));
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << now;
}

TEST(JsonHandler, LevelsAreNamedAsInTheTreeAndTheMinimumLevelHolds) {
  Fixture f;
  const Logger logger(std::make_shared<JsonHandler>(HandlerOptions{kInfo}, f.out));
  logger.Debug("hidden");
  logger.Log(-1, "hidden too");
  for (int level : {kInfo, 2, kWarn, 5, kError, 9}) logger.Log(level, "shown");
  f.logger().Log(kDebug, "debug");
  f.logger().Log(-2, "debug");
  std::vector<std::string> levels;
  for (const json::object& o : f.out->Objects()) levels.push_back(Text(o.at("level")));
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "INFO+2", "WARN", "WARN+1", "ERROR",
                                              "ERROR+1", "DEBUG", "DEBUG+2"}));
}

TEST(JsonHandler, TextsFromOutsideAreEscapedSoThatTheParserReadsThemBack) {
  struct Case {
    std::string text;
    std::string read_back;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\"quoted\" and \\back\\slashed", "\"quoted\" and \\back\\slashed"},
      {"two\nlines\r\tand \b\f", "two\nlines\r\tand \b\f"},
      {"forged\"}\n{\"level\":\"ERROR\",\"msg\":\"x",
       "forged\"}\n{\"level\":\"ERROR\",\"msg\":\"x"},
      {"\x01\x1b[2J\x7f", "\x01\x1b[2J\x7f"},
      // C1 control, line separator, bidirectional override: valid text, written as escapes.
      {"\xc2\x9b"
       "2J \xe2\x80\xa8 \xe2\x80\xae",
       "\xc2\x9b"
       "2J \xe2\x80\xa8 \xe2\x80\xae"},
      {"caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x99\x82"},
      // Bytes that are not UTF-8: each becomes U+FFFD.
      {"bad \xff\xfe end \xc3", "bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12)},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.logger().Info(c.text, c.text, c.text);
    const std::string line = f.out->text();
    // One line; no raw control byte, C1 control, separator or bidirectional control on it.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " in " << line;
    }
    for (const char* hidden : {"\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xae"}) {
      EXPECT_EQ(line.find(hidden), std::string::npos) << line;
    }
    const std::vector<json::object> objects = f.out->Objects();
    ASSERT_EQ(objects.size(), 1u) << line;
    EXPECT_EQ(Text(objects[0].at("msg")), c.read_back) << line;
    ASSERT_EQ(objects[0].size(), 4u) << line;
    // The key as well as the value.
    const auto member = objects[0].begin() + 3;
    EXPECT_EQ(std::string(member->key()), c.read_back) << line;
    EXPECT_EQ(Text(member->value()), c.read_back) << line;
  }
}

TEST(JsonHandler, LongTextsAreCutAsInTheTree) {
  Fixture f;
  const std::string target = "/ciconfig?" + std::string(1 << 20, '"');
  f.logger().Warn("request verification failed", "target", target);
  EXPECT_LT(f.out->text().size(), 2 * 8192u + 200);
  const std::vector<json::object> objects = f.out->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(Text(objects[0].at("target")),
            "/ciconfig?" + std::string(8192 - 10, '"') + "... [1040394 more bytes]");
}

TEST(JsonHandler, FloatsAreNumbersAndThoseThatAreNoneStrings) {
  Fixture f;
  f.logger().Info("floats", "small", 0.052, "large", 2500000.0, "tiny", 0.00001, "whole", 200.0,
                  "nan", std::nan(""), "up", HUGE_VAL, "down", -HUGE_VAL);
  const std::string line = f.out->text();
  EXPECT_NE(line.find(R"("small":0.052,"large":2500000.0,"tiny":1e-05,"whole":200.0,)"
                      R"("nan":"NaN","up":"+Inf","down":"-Inf"})"),
            std::string::npos)
      << line;
  const std::vector<json::object> objects = f.out->Objects();
  ASSERT_EQ(objects.size(), 1u);
  // Every float reads back as a float, a whole one included.
  for (const char* key : {"small", "large", "tiny", "whole"}) {
    EXPECT_TRUE(objects[0].at(key).is_double()) << key;
  }
  EXPECT_DOUBLE_EQ(objects[0].at("large").as_double(), 2500000.0);
  EXPECT_DOUBLE_EQ(objects[0].at("tiny").as_double(), 0.00001);
}

TEST(JsonHandler, BoundAttributesComeFirstAndGroupsNest) {
  Fixture f;
  const Logger base = f.logger();
  const Logger request = base.With("request_id", "01h");
  const Logger grouped = request.WithGroup("pull").With("remote", "origin");
  request.Info("first", "status", 200);
  grouped.Info("second", "outcome", "updated");
  grouped.Info("third");
  // A group that holds nothing is left out, at any depth.
  request.WithGroup("empty").Info("fourth");
  grouped.WithGroup("inner").Info("fifth");
  grouped.WithGroup("inner").Info("sixth", "files", 3);
  request.WithGroup("outer").WithGroup("inner").Info("seventh", "files", 4);
  // An empty group name is no group.
  request.WithGroup("").Info("eighth", "k", "v");
  base.Info("ninth");
  const std::vector<std::string> expected = {
      R"({"request_id":"01h","status":200})",
      R"({"request_id":"01h","pull":{"remote":"origin","outcome":"updated"}})",
      R"({"request_id":"01h","pull":{"remote":"origin"}})",
      R"({"request_id":"01h"})",
      R"({"request_id":"01h","pull":{"remote":"origin"}})",
      R"({"request_id":"01h","pull":{"remote":"origin","inner":{"files":3}}})",
      R"({"request_id":"01h","outer":{"inner":{"files":4}}})",
      R"({"request_id":"01h","k":"v"})",
      R"({})",
  };
  const std::vector<json::object> objects = f.out->Objects();
  ASSERT_EQ(objects.size(), expected.size()) << f.out->text();
  for (size_t i = 0; i < objects.size(); ++i) {
    // The members after time, level and msg, in their order.
    json::object attributes;
    for (auto member = objects[i].begin() + 3; member != objects[i].end(); ++member) {
      attributes.emplace(member->key(), member->value());
    }
    EXPECT_EQ(json::serialize(attributes), expected[i]) << i;
  }
}

TEST(JsonHandler, BatchWritesItsRecordsTogetherWhenItEnds) {
  Fixture f;
  {
    const RecordBatch batch;
    f.logger().Info("incoming request", "path", "/ciconfig");
    f.logger().With("request_id", "01h").Info("request completed", "status", 200);
    EXPECT_EQ(f.out->writes(), 0);
  }
  EXPECT_EQ(f.out->writes(), 1);
  EXPECT_EQ(f.out->Objects().size(), 2u);
}

TEST(JsonHandler, ConcurrentRecordsAreWrittenWholeOneWriteEach) {
  Fixture f;
  const Logger logger = f.logger().With("request_id", "01h").WithGroup("g");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("tick", "thread", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.out->writes(), 4 * 200);
  const std::vector<json::object> objects = f.out->Objects();
  ASSERT_EQ(objects.size(), 4u * 200u);
  for (const json::object& o : objects) {
    ASSERT_EQ(o.at("request_id"), "01h");
    ASSERT_TRUE(o.at("g").as_object().contains("thread"));
  }
}

}  // namespace
}  // namespace ciconfig::cilogger
