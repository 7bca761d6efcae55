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

std::string LogWithPluginDebug(const std::optional<std::string>& value) {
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
  const std::optional<std::string> off[] = {std::nullopt, "", "TRUE", "1", "yes", " true",
                                            "true "};
  for (const auto& value : off) {
    const std::string out = LogWithPluginDebug(value);
    EXPECT_EQ(out.find("debug record"), std::string::npos) << value.value_or("(absent)");
    for (const char* shown : {"info record", "warn record", "error record"}) {
      EXPECT_NE(out.find(shown), std::string::npos) << value.value_or("(absent)");
    }
  }
  const std::string on = LogWithPluginDebug("true");
  EXPECT_NE(on.find("\033[34m\033[1mDEBUG\033[0m \033[1mdebug record\033[0m\n"),
            std::string::npos);
  EXPECT_NE(on.find("info record"), std::string::npos);
}

TEST(SetupLogger, PlainLogLinesBecomeInfoRecordsWithoutTheLineFeed) {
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

}  // namespace
}  // namespace ciconfig::cilogger
