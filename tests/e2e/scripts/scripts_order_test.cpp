// The README's two commands on one clean checkout, in either order, as a new user runs them:
// scripts/demo shows its reply and leaves build/ alone, and scripts/test's normal tree then
// finds its tests, as it does after a tree configured without them. The scripts run as they
// are, configure steps included; only the compiler's work and the test runs are stood in for,
// so that this does not build and run the whole suite inside the suite: `cmake --build` puts
// this tree's binary where the build would, and the first `ctest` lists the tests it would run
// (ctest -N with the same options) and stops scripts/test there.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

std::string Which(const std::string& program) {
  std::string path = Shell("command -v " + program);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The value of `name` in a build tree's CMakeCache.txt, or "(none)".
std::string CacheEntry(const std::string& tree, const std::string& name) {
  std::smatch m;
  const std::string cache = ReadFile(tree + "/CMakeCache.txt");
  if (!std::regex_search(cache, m, std::regex("\n" + name + ":[A-Z]+=([^\n]*)"))) return "(none)";
  return m[1];
}

class ScriptsOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A clean checkout: the files git knows of (this tree's changes included), nothing built.
    Shell("cd '" + SourceDir() +
          "' && git ls-files -z --cached --others --exclude-standard | "
          "tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C '" +
          checkout_.path() + "'");
    ASSERT_EQ(testing::Run({"test", "-x", checkout_ / "scripts/demo"}).status, 0);
    ASSERT_EQ(testing::Run({"test", "-e", checkout_ / "build"}).status, 1);

    MakeDirs(stand_ins_ / "bin");
    WriteFile(stand_ins_ / "bin/cmake", R"(#!/bin/sh
# `cmake --build DIR ...`: the program this tree built instead of a compile.
if [ "$1" = --build ]; then
  echo "$*" >> "$STAND_IN_LOG/builds"
  cp "$CICONFIG_BINARY" "$2/ciconfig"
  exit 0
fi
exec "$REAL_CMAKE" "$@"
)");
    WriteFile(stand_ins_ / "bin/ctest", R"(#!/bin/sh
# The tests this call would run, listed with its own options; then the script stops here.
echo "$PWD $*" >> "$STAND_IN_LOG/ctest-calls"
"$REAL_CTEST" -N "$@" > "$STAND_IN_LOG/ctest-listing" 2>&1
echo $? > "$STAND_IN_LOG/ctest-status"
exit 99
)");
    Shell("chmod +x " + stand_ins_ / "bin/cmake" + " " + stand_ins_ / "bin/ctest");
    env_ = {{"PATH", stand_ins_ / "bin:" + std::string(getenv("PATH"))},
            {"REAL_CMAKE", Which("cmake")},
            {"REAL_CTEST", Which("ctest")},
            {"CICONFIG_BINARY", BinaryPath()},
            {"STAND_IN_LOG", stand_ins_.path()}};
  }

  // scripts/demo until it has shown its reply, then Ctrl-C.
  void RunDemo() {
    Process demo({checkout_ / "scripts/demo"}, env_, checkout_.path());
    const bool shown = demo.WaitForOutput("== the service keeps running", minutes(5));
    const std::string out = demo.out();
    demo.Signal(SIGINT);
    const std::optional<int> status = demo.Wait(seconds(30));
    ASSERT_TRUE(shown) << out << demo.err();
    EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"configs\":[{\"name\":"), std::string::npos) << out;
    EXPECT_EQ(status, std::optional<int>(0)) << demo.err();
  }

  // scripts/test up to its first CTest call; what that call would run.
  std::string RunTestScript() {
    Shell("rm -f " + stand_ins_ / "ctest-*");
    const RunResult run =
        testing::Run({checkout_ / "scripts/test"}, env_, minutes(10), checkout_.path());
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.status, 0) << "scripts/test ran past the stand-in of ctest: " << run.out;
    const std::string calls = ReadFile(stand_ins_ / "ctest-calls");
    EXPECT_EQ(calls.rfind(checkout_ / "build ", 0), 0u) << calls << run.out << run.err;
    EXPECT_NE(calls.find(" --no-tests=error"), std::string::npos) << calls;
    EXPECT_EQ(ReadFile(stand_ins_ / "ctest-status"), "0\n")
        << ReadFile(stand_ins_ / "ctest-listing");
    return ReadFile(stand_ins_ / "ctest-listing");
  }

  TempDir checkout_;
  TempDir stand_ins_;
  EnvChanges env_;
};

// The number after "Total Tests:" in a listing of ctest -N, or -1. Before a build each test
// program counts once (as <program>_NOT_BUILT), so a listing of this project's tree counts
// some forty; one without tests counts none.
int TotalTests(const std::string& listing) {
  std::smatch m;
  if (!std::regex_search(listing, m, std::regex(R"(Total Tests: (\d+))"))) return -1;
  return std::stoi(m[1]);
}

TEST_F(ScriptsOrderTest, DemoThenTestThenDemoAgainKeepsTheNormalTreesTests) {
  RunDemo();
  EXPECT_EQ(testing::Run({"test", "-e", checkout_ / "build"}).status, 1)
      << "the demo configured build/";
  EXPECT_EQ(CacheEntry(checkout_ / "build-demo", "CICONFIG_BUILD_TESTS"), "OFF");

  const std::string listing = RunTestScript();
  EXPECT_GT(TotalTests(listing), 20) << listing;
  EXPECT_NE(listing.find(" image_test\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" cilogger_test_NOT_BUILT\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" package_build\n"), std::string::npos) << listing;

  // The demo after the tests: build/ keeps its tests.
  RunDemo();
  EXPECT_EQ(CacheEntry(checkout_ / "build", "CICONFIG_BUILD_TESTS"), "ON");
  EXPECT_EQ(CacheEntry(checkout_ / "build", "CICONFIG_BUILD_BENCH"), "ON");

  // A tree configured without tests, as the demo once left build/: scripts/test turns them on.
  ASSERT_EQ(testing::Run({Which("cmake"), "-S", checkout_.path(), "-B", checkout_ / "build",
                          "-DCICONFIG_BUILD_TESTS=OFF", "-DCICONFIG_BUILD_BENCH=OFF"},
                         {}, minutes(5))
                .status,
            0);
  EXPECT_GT(TotalTests(RunTestScript()), 20);
}

// No CTest call of scripts/test can pass by running nothing.
TEST(ScriptsTest, EveryCtestCallOfTheTestScriptFailsWhenItFindsNoTest) {
  const std::string script = ReadFile(SourceDir() + "/scripts/test");
  int calls = 0;
  // A call runs from "ctest" to the end of its line, or of the lines its backslashes join.
  for (size_t at = script.find("ctest "); at != std::string::npos;
       at = script.find("ctest ", at + 1)) {
    const size_t line_start = script.rfind('\n', at) + 1;
    if (script.compare(line_start, 1, "#") == 0) continue;
    size_t end = at;
    do {
      end = script.find('\n', end + 1);
    } while (end != std::string::npos && script[end - 1] == '\\');
    const std::string call = script.substr(at, end - at);
    ++calls;
    EXPECT_NE(call.find("--no-tests=error"), std::string::npos) << call;
  }
  EXPECT_GE(calls, 4);
}

}  // namespace
}  // namespace ciconfig::testing
