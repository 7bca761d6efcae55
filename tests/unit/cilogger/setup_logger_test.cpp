#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "cilogger/logger.h"
#include "support.h"

namespace ciconfig::cilogger {
namespace {

// Runs `body` with standard output redirected to a file and returns what was written there.
template <typename Body>
std::string CaptureStdout(Body body) {
  testing::TempDir dir;
  const std::string path = dir / "stdout";
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  close(file);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return testing::ReadFile(path);
}

// Sets or removes `name` for the scope; the previous state comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    SetupLogger();
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::string LogWithPluginDebug(const std::optional<std::string>& value) {
  const ScopedEnv no_color("NO_COLOR", std::nullopt);
  if (value) {
    setenv("PLUGIN_DEBUG", value->c_str(), 1);
  } else {
    unsetenv("PLUGIN_DEBUG");
  }
  std::string out = CaptureStdout([] {
    SetupLogger();
    Default().Debug("debug record");
    Default().Info("info record");
    Default().Warn("warn record");
    Default().Error("error record");
  });
  unsetenv("PLUGIN_DEBUG");
  SetupLogger();
  return out;
}

TEST(SetupLogger, DebugRecordsOnlyWhenPluginDebugIsExactlyTrue) {
  const std::optional<std::string> off[] = {std::nullopt, "", "TRUE", "1", "yes", " true", "true "};
  for (const auto& value : off) {
    const std::string out = LogWithPluginDebug(value);
    EXPECT_EQ(out.find("debug record"), std::string::npos) << value.value_or("(absent)");
    for (const char* shown : {"info record", "warn record", "error record"}) {
      EXPECT_NE(out.find(shown), std::string::npos) << value.value_or("(absent)");
    }
  }
  const std::string on = LogWithPluginDebug("true");
  EXPECT_NE(on.find("\033[34m\033[1mDEBUG\033[0m \033[1mdebug record\033[0m\n"), std::string::npos);
  EXPECT_NE(on.find("info record"), std::string::npos);
}

TEST(SetupLogger, PlainLogLinesBecomeInfoRecordsWithoutTheLineFeed) {
  const ScopedEnv no_color("NO_COLOR", std::nullopt);
  const std::string out = CaptureStdout([] {
    SetupLogger();
    PlainLog("accept: too many open files\n");
    PlainLog("no line feed");
    PlainLog("two line feeds\n\n");
    PlainLog("http: request from 127.0.0.1 failed: \x1b[2J\r\n");
  });
  EXPECT_NE(out.find("\033[32m\033[1mINFO \033[0m \033[1maccept: too many open files\033[0m\n"),
            std::string::npos);
  EXPECT_NE(out.find("\033[1mno line feed\033[0m\n"), std::string::npos);
  // One line feed is the line's end; any other control character is shown as an escape.
  EXPECT_NE(out.find("\033[1mtwo line feeds\\n\033[0m\n"), std::string::npos);
  EXPECT_NE(out.find("\033[1mhttp: request from 127.0.0.1 failed: \\x1b[2J\\r\033[0m\n"),
            std::string::npos);
  // Header lines only: no attribute branches.
  EXPECT_EQ(out.find("\u2500"), std::string::npos);
}

TEST(SetupLogger, NoColorLeavesTheTreesColoursOutWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> value;
    bool colours;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {"false", false}};
  for (const Case& c : cases) {
    const ScopedEnv no_color("NO_COLOR", c.value);
    const std::string out = CaptureStdout([] {
      SetupLogger();
      Default().Warn("warn record", "key", "value");
    });
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "(absent)";
    EXPECT_EQ(out.find('\033') != std::string::npos, c.colours) << shown << ": " << out;
    EXPECT_NE(out.find(c.colours ? "\033[1mwarn record\033[0m\n" : " WARN  warn record\n"),
              std::string::npos)
        << shown << ": " << out;
    EXPECT_NE(out.find(c.colours ? "key:\033[0m value\033[0m\n" : "  \u2514\u2500 key: value\n"),
              std::string::npos)
        << shown << ": " << out;
  }
}

TEST(SetupLogger, JsonFormatWritesOneObjectARecordWithDebugAsPluginDebugSays) {
  EXPECT_EQ(ParseLogFormat("tree"), LogFormat::kTree);
  EXPECT_EQ(ParseLogFormat("json"), LogFormat::kJson);
  for (const char* other : {"", "JSON", "Tree", "text", "json "}) {
    EXPECT_EQ(ParseLogFormat(other), std::nullopt) << other;
  }
  for (const bool debug : {false, true}) {
    const ScopedEnv plugin_debug("PLUGIN_DEBUG",
                                 debug ? std::optional<std::string>("true") : std::nullopt);
    // NO_COLOR concerns the tree alone: JSON never had escape codes.
    const ScopedEnv no_color("NO_COLOR", std::nullopt);
    const std::string out = CaptureStdout([] {
      SetupLogger(LogFormat::kJson);
      Default().Debug("debug record");
      Default().Info("info record", "status", 200);
      PlainLog("http: accept failed\n");
    });
    std::string expected;
    if (debug) expected += R"("level":"DEBUG","msg":"debug record"})";
    expected += R"("level":"INFO","msg":"info record","status":200})";
    expected += R"("level":"INFO","msg":"http: accept failed"})";
    std::string without_times;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << out;
      const std::string line = out.substr(at, end - at);
      ASSERT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
      without_times += line.substr(line.find("\"level\""));
      at = end + 1;
    }
    EXPECT_EQ(without_times, expected) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ciconfig::cilogger
