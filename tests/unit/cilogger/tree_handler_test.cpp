#include "cilogger/tree_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cilogger/logger.h"

namespace ciconfig::cilogger {
namespace {

class CaptureOutput : public Output {
 public:
  void WriteLine(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++writes_;
    while (!text.empty()) {
      const size_t end = text.find('\n');
      lines_.emplace_back(text.substr(0, end + 1));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string text() {
    std::string all;
    for (const auto& l : lines()) all += l;
    return all;
  }

 private:
  std::mutex mu_;
  int writes_ = 0;
  std::vector<std::string> lines_;
};

struct Fixture {
  std::shared_ptr<CaptureOutput> out = std::make_shared<CaptureOutput>();
  Logger logger(int level = kDebug) {
    return Logger(std::make_shared<TreeHandler>(HandlerOptions{level}, out));
  }
};

// The header line without its clock time, which depends on the moment and time zone.
std::string WithoutTime(const std::string& header) {
  const std::string grey = "\033[90m";
  EXPECT_EQ(header.substr(0, grey.size()), grey);
  EXPECT_EQ(header[grey.size() + 2], ':');
  EXPECT_EQ(header[grey.size() + 5], ':');
  return header.substr(0, grey.size()) + "HH:MM:SS" + header.substr(grey.size() + 8);
}

TEST(TreeHandler, WritesTheRecordAsAHeaderAndOneBranchPerAttribute) {
  Fixture f;
  f.logger().Info("request completed", "status", 200, "method", "POST");
  const auto lines = f.out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]),
            "\033[90mHH:MM:SS\033[0m \033[32m\033[1mINFO \033[0m \033[1mrequest "
            "completed\033[0m\n");
  EXPECT_EQ(lines[1], "  \033[90m\u251c\u2500 \033[0m\033[2mstatus:\033[0m 200\033[0m\n");
  EXPECT_EQ(lines[2], "  \033[90m\u2514\u2500 \033[0m\033[2mmethod:\033[0m POST\033[0m\n");
}

TEST(TreeHandler, ClockTimeIsLocalHoursMinutesSeconds) {
  Record r;
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 27;
  tm.tm_isdst = -1;
  r.time =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
  r.message = "m";
  EXPECT_EQ(FormatHeader(r).substr(0, 18), "\033[90m14:03:27\033[0m ");
}

TEST(TreeHandler, LevelNamesColoursAndPadding) {
  struct Case {
    int level;
    std::string colour;
    std::string name;  // padded to five characters
  };
  const Case cases[] = {
      {kDebug, "\033[34m", "DEBUG"}, {kInfo, "\033[32m", "INFO "}, {kWarn, "\033[33m", "WARN "},
      {kError, "\033[31m", "ERROR"}, {-2, "\033[32m", "DEBUG+2"},  {-6, "\033[32m", "DEBUG-2"},
      {2, "\033[32m", "INFO+2"},     {9, "\033[32m", "ERROR+1"},   {5, "\033[32m", "WARN+1"},
      {-5, "\033[32m", "DEBUG-1"},
  };
  for (const Case& c : cases) {
    Record r{std::chrono::system_clock::now(), c.level, "msg", {}};
    const std::string header = FormatHeader(r);
    const std::string expected = c.colour + "\033[1m" + c.name + "\033[0m \033[1mmsg\033[0m\n";
    EXPECT_EQ(header.substr(header.size() - expected.size()), expected) << c.level;
  }
}

TEST(TreeHandler, ValueForms) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value("plain text"), "plain text"},
      {Value("two\nlines"), "two\nlines"},
      {Value(std::string("")), ""},
      {Value(42), "42"},
      {Value(int64_t{-7}), "-7"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(0.052), "0.052"},
      {Value(2500000.0), "2.5e+06"},
      {Value(1234567.5), "1.2345675e+06"},
      {Value(0.00001), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(0.5), "0.5"},
      {Value(200.0), "200"},
      {Value(123456.0), "123456"},
      {Value(999999.0), "999999"},
      {Value(1000000.0), "1e+06"},
      {Value(1e21), "1e+21"},
      {Value(-3.25), "-3.25"},
      {Value(0.0), "0"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Error("remote not found")), "remote not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.Format(), c.text);
}

TEST(TreeHandler, RecordWithoutAttributesIsOneLineAndOneAttributeClosesTheTree) {
  Fixture f;
  f.logger().Warn("alone");
  f.logger().Error("one", "error", Error("boom"));
  const auto lines = f.out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\033[33m\033[1mWARN \033[0m \033[1malone\033[0m\n"), std::string::npos);
  EXPECT_EQ(lines[2], "  \033[90m\u2514\u2500 \033[0m\033[2merror:\033[0m boom\033[0m\n");
}

TEST(TreeHandler, BoundAttributesComeFirstAndDerivedLoggersStayApart) {
  Fixture f;
  Logger base = f.logger();
  Logger a = base.With("request_id", "aaa");
  Logger b = base.With("request_id", "bbb", "extra", 1);
  // A logger derived from a derived one keeps its parent's attributes first.
  Logger c = a.With("stage", "x");
  a.Info("first", "status", 200);
  b.Info("second");
  base.Info("third");
  c.Info("fourth");
  a.Info("fifth");
  const auto lines = f.out->lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "  \033[90m\u251c\u2500 \033[0m\033[2mrequest_id:\033[0m aaa\033[0m\n");
  EXPECT_EQ(lines[2], "  \033[90m\u2514\u2500 \033[0m\033[2mstatus:\033[0m 200\033[0m\n");
  EXPECT_EQ(lines[4], "  \033[90m\u251c\u2500 \033[0m\033[2mrequest_id:\033[0m bbb\033[0m\n");
  EXPECT_EQ(lines[5], "  \033[90m\u2514\u2500 \033[0m\033[2mextra:\033[0m 1\033[0m\n");
  EXPECT_NE(lines[6].find("third"), std::string::npos);
  EXPECT_EQ(lines[8], "  \033[90m\u251c\u2500 \033[0m\033[2mrequest_id:\033[0m aaa\033[0m\n");
  EXPECT_EQ(lines[9], "  \033[90m\u2514\u2500 \033[0m\033[2mstage:\033[0m x\033[0m\n");
  EXPECT_EQ(lines[11], "  \033[90m\u2514\u2500 \033[0m\033[2mrequest_id:\033[0m aaa\033[0m\n");
}

TEST(TreeHandler, WithGroupChangesNothing) {
  auto out = std::make_shared<CaptureOutput>();
  auto handler = std::make_shared<TreeHandler>(HandlerOptions{kInfo}, out);
  auto grouped = handler->WithGroup("g");
  EXPECT_EQ(grouped.get(), handler.get());
  Logger(grouped).With("k", "v").Info("m", "x", 1);
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\033[2mk:\033[0m"), std::string::npos);
  EXPECT_NE(lines[2].find("\033[2mx:\033[0m"), std::string::npos);
}

TEST(TreeHandler, MinimumLevelDropsLowerRecords) {
  Fixture f;
  Logger info = f.logger(kInfo);
  info.Debug("hidden");
  info.Log(-1, "hidden too");
  info.Info("shown");
  info.Log(3, "shown too");
  const std::string text = f.out->text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("shown\033"), std::string::npos);
  EXPECT_NE(text.find("INFO+3"), std::string::npos);
}

// The handler's own escape codes, which are the only ones a record may hold.
std::string WithoutHandlerCodes(std::string line) {
  for (const char* code : {"\033[90m", "\033[0m", "\033[1m", "\033[2m", "\033[31m", "\033[32m",
                           "\033[33m", "\033[34m"}) {
    for (size_t at = line.find(code); at != std::string::npos; at = line.find(code, at)) {
      line.erase(at, std::string_view(code).size());
    }
  }
  return line;
}

TEST(TreeHandler, TextsFromOutsideCannotAddLinesOrReachTheTerminal) {
  Fixture f;
  const std::string forged = "\n\033[90m12:00:00\033[0m \033[31m\033[1mERROR\033[0m forged";
  f.logger()
      .With("request_id", "01h\r\n  \u2514\u2500 status: 200")
      .Warn("skip workflow link" + forged, "work\nflow", "x.yaml" + forged, "error",
            Error("link leads out\x1b]0;pwned\x07\xc2\x9b"
                  "2J\xe2\x80\xae\xff"),
            "status", 200, "target", "/ciconfig?" + std::string(1 << 20, '%'));
  const std::vector<std::string> lines = f.out->lines();
  // One header line and one line per attribute, however many line feeds the texts held.
  ASSERT_EQ(lines.size(), 6u) << f.out->text();
  for (const std::string& line : lines) {
    const std::string bare = WithoutHandlerCodes(line);
    ASSERT_EQ(bare.back(), '\n');
    for (size_t i = 0; i + 1 < bare.size(); ++i) {
      const auto c = static_cast<unsigned char>(bare[i]);
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " at " << i << " of " << line;
    }
    // Neither a C1 control nor a bidirectional control, in valid UTF-8 or not.
    EXPECT_EQ(bare.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_EQ(bare.find("\xe2\x80\xae"), std::string::npos) << line;
    EXPECT_EQ(bare.find("\xff"), std::string::npos) << line;
    // A text of a megabyte is cut to a few kilobytes.
    EXPECT_LT(line.size(), 9000u);
  }
  const std::string forged_shown =
      "\\n\\x1b[90m12:00:00\\x1b[0m \\x1b[31m\\x1b[1mERROR\\x1b[0m forged";
  EXPECT_EQ(WithoutTime(lines[0]).substr(std::string("\033[90mHH:MM:SS\033[0m ").size()),
            "\033[33m\033[1mWARN \033[0m \033[1mskip workflow link" + forged_shown + "\033[0m\n");
  EXPECT_EQ(lines[1],
            "  \033[90m\u251c\u2500 \033[0m\033[2mrequest_id:\033[0m 01h\\r\\n  "
            "\u2514\u2500 status: 200\033[0m\n");
  EXPECT_EQ(lines[2], "  \033[90m\u251c\u2500 \033[0m\033[2mwork\\nflow:\033[0m x.yaml" +
                          forged_shown + "\033[0m\n");
  EXPECT_EQ(lines[3],
            "  \033[90m\u251c\u2500 \033[0m\033[2merror:\033[0m link leads "
            "out\\x1b]0;pwned\\x07\\u009b2J\\u202e\\xff\033[0m\n");
  EXPECT_EQ(lines[4], "  \033[90m\u251c\u2500 \033[0m\033[2mstatus:\033[0m 200\033[0m\n");
  EXPECT_EQ(lines[5], "  \033[90m\u2514\u2500 \033[0m\033[2mtarget:\033[0m /ciconfig?" +
                          std::string(8192 - 10, '%') + "... [1040394 more bytes]\033[0m\n");
}

// Without colour the lines are those of the coloured tree with every escape code left out.
TEST(TreeHandler, WithoutColourWritesTheSameLinesWithoutEscapeCodes) {
  auto coloured = std::make_shared<CaptureOutput>();
  auto plain = std::make_shared<CaptureOutput>();
  const auto time = std::chrono::system_clock::now();
  for (const auto& [out, colour] : {std::pair{coloured, true}, std::pair{plain, false}}) {
    Logger logger(std::make_shared<TreeHandler>(HandlerOptions{kDebug, colour}, out));
    const Logger request = logger.With("request_id", "01h");
    for (int level : {kDebug, kInfo, kWarn, kError, 2}) {
      request.handler()->Handle(Record{
          time, level, "request completed\x1b[2J", {{"status", 200}, {"path", "/ciconfig\n"}}});
    }
  }
  const std::string coloured_text = coloured->text();
  const std::string plain_text = plain->text();
  EXPECT_EQ(plain_text.find('\033'), std::string::npos) << plain_text;
  EXPECT_EQ(WithoutHandlerCodes(coloured_text), plain_text);
  const std::vector<std::string> lines = plain->lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[4].substr(8), " INFO  request completed\\x1b[2J\n");
  EXPECT_EQ(lines[5], "  \u251c\u2500 request_id: 01h\n");
  EXPECT_EQ(lines[7], "  \u2514\u2500 path: /ciconfig\\n\n");
  EXPECT_EQ(lines[12].substr(8), " ERROR request completed\\x1b[2J\n");
  EXPECT_EQ(lines[16].substr(8), " INFO+2 request completed\\x1b[2J\n");
  EXPECT_EQ(FormatHeader(Record{time, kWarn, "m", {}}, false).substr(8), " WARN  m\n");
}

TEST(TreeHandler, ConcurrentRecordsAreWrittenWholeOneWriteEach) {
  Fixture f;
  Logger logger = f.logger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("tick", "thread", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.out->writes(), 4 * 200);
  const auto lines = f.out->lines();
  ASSERT_EQ(lines.size(), 4u * 200u * 3u);
  for (size_t i = 0; i < lines.size(); i += 3) {
    ASSERT_NE(lines[i].find("tick"), std::string::npos);
    // The record's own attributes follow its header directly.
    ASSERT_NE(lines[i + 1].find("thread:"), std::string::npos);
    ASSERT_NE(lines[i + 2].find("i:"), std::string::npos);
  }
}

TEST(TreeHandler, BatchWritesItsRecordsTogetherWhenItEnds) {
  Fixture f;
  Fixture other;
  Logger logger = f.logger();
  {
    const RecordBatch batch;
    logger.Info("incoming request", "path", "/ciconfig");
    {
      const RecordBatch inner;  // joins the outer batch
      logger.With("request_id", "01h").Debug("generate reqeust ID");
    }
    EXPECT_EQ(f.out->writes(), 0);
    // A record for another output first writes what was collected for the first.
    other.logger().Warn("elsewhere");
    EXPECT_EQ(f.out->writes(), 1);
    EXPECT_EQ(other.out->writes(), 0);
    logger.Info("request completed", "status", 200);
    EXPECT_EQ(f.out->writes(), 1);
  }
  EXPECT_EQ(other.out->writes(), 1);
  EXPECT_EQ(f.out->writes(), 2);
  logger.Info("after");
  EXPECT_EQ(f.out->writes(), 3);

  // The same records unbatched, one write each: the bytes are the same.
  Fixture plain;
  Logger plain_logger = plain.logger();
  plain_logger.Info("incoming request", "path", "/ciconfig");
  plain_logger.With("request_id", "01h").Debug("generate reqeust ID");
  plain_logger.Info("request completed", "status", 200);
  plain_logger.Info("after");
  EXPECT_EQ(plain.out->writes(), 4);
  const std::vector<std::string> batched = f.out->lines();
  const std::vector<std::string> unbatched = plain.out->lines();
  ASSERT_EQ(batched.size(), unbatched.size());
  for (size_t i = 0; i < batched.size(); ++i) {
    const std::string& a = batched[i];
    const std::string& b = unbatched[i];
    if (a.rfind("  ", 0) == 0) {  // an attribute line
      EXPECT_EQ(a, b);
    } else {
      EXPECT_EQ(WithoutTime(a), WithoutTime(b));
    }
  }
}

TEST(TreeHandler, LongBatchWritesAsItGoes) {
  Fixture f;
  Logger logger = f.logger();
  {
    const RecordBatch batch;
    const std::string padding(200, 'x');
    for (int i = 0; i < 1000; ++i) logger.Info("tick", "i", i, "padding", padding);
    // About 300 KB of records: written in pieces of about 64 KiB, never all held.
    EXPECT_GE(f.out->writes(), 3);
    EXPECT_LE(f.out->writes(), 6);
  }
  EXPECT_EQ(f.out->lines().size(), 3000u);
  const std::vector<std::string> lines = f.out->lines();
  for (size_t i = 0; i < lines.size(); i += 3) {
    ASSERT_NE(lines[i].find("tick"), std::string::npos) << i;
    ASSERT_NE(lines[i + 1].find("i:\033[0m " + std::to_string(i / 3)), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace ciconfig::cilogger
