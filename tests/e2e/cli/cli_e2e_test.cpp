// Runs the built binary: exit statuses, what goes to standard output and standard error,
// and the dispatch's records.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

// An environment without any variable the program reads, plus `more`.
EnvChanges CleanEnv(const EnvChanges& more = {}) {
  // A nullopt value means the variable is to be absent from the child, so settings in the shell or
  // CI job that runs the tests can't supply a flag that a case expects to be missing.
  EnvChanges env = {{"APP_DATA_DIR", std::nullopt},     {"APP_REPOSITORY", std::nullopt},
                    {"APP_SERVE_PORT", std::nullopt},   {"APP_SERVE_HOSTNAME", std::nullopt},
                    {"APP_SERVE_WP_URL", std::nullopt}, {"APP_LIST_SUFFIX", std::nullopt},
                    {"APP_LIST_ACTION", std::nullopt},  {"APP_LIST_WORKFLOW", std::nullopt},
                    {"PLUGIN_DEBUG", std::nullopt}};
  // The caller's entries go in last and replace the removals: {"APP_SERVE_PORT", "abc"} turns that
  // nullopt into "abc". Names outside the list above are simply added.
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

// The log without its colour sequences.
std::string Plain(const std::string& log) {
  // Matches ESC, "[", digits or semicolons, then "m", as in "\x1b[90m". It is static so that the
  // pattern is compiled once and reused by later calls.
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  return std::regex_replace(log, kColour, "");
}

// Runs the binary with `args` under a time limit.
RunResult RunCli(std::vector<std::string> args, const EnvChanges& env) {
  // `args` is taken by value, so putting the program path in front as argv[0] leaves the caller's
  // vector as it was.
  args.insert(args.begin(), BinaryPath());
  return Run(args, env, seconds(30));
}

bool Exists(const std::string& path) {
  // stat follows links and any failure counts as absent, so a dangling link reads as not existing.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(CliBinaryTest, VersionNeedsTheTopLevelOptionsButNoRepository) {
  const RunResult bare = RunCli({"version"}, CleanEnv());
  // Status 80 marks a command line that could not be accepted, while a value or a command that
  // fails later ends with 1. Both missing flags are named in one message.
  EXPECT_EQ(bare.status, 80);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "ciconfig: error: missing flags: --data-dir=STRING, --repository=STRING\n");

  TempDir tmp;
  const RunResult quiet =
      RunCli({"version", "-d", tmp / "clone", "-r", tmp / "no-such-repo"}, CleanEnv());
  // The repository path does not exist, so success here shows that this command never tries to
  // clone it; the check on the clone directory below confirms that nothing was created.
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "2.1.0\n");
  EXPECT_EQ(quiet.err, "");
  EXPECT_FALSE(Exists(tmp / "clone"));

  // The debug record is written before the version text, never after it.
  const RunResult debug = RunCli({"version"}, CleanEnv({{"PLUGIN_DEBUG", "true"},
                                                        {"APP_DATA_DIR", tmp / "clone"},
                                                        {"APP_REPOSITORY", tmp / "no-such-repo"}}));
  EXPECT_EQ(debug.status, 0);
  // regex_match has to cover the whole output, so an extra record before, between or after these
  // three lines fails the test.
  EXPECT_TRUE(std::regex_match(Plain(debug.out),
                               std::regex("\\d\\d:\\d\\d:\\d\\d DEBUG application is called\n"
                                          "  └─ command: version\n"
                                          "2\\.1\\.0\n")))
      << debug.out;
  EXPECT_FALSE(Exists(tmp / "clone"));
}

TEST(CliBinaryTest, HelpGoesToStandardOutputAndErrorsToStandardError) {
  const RunResult help = RunCli({"--help"}, CleanEnv());
  EXPECT_EQ(help.status, 0);
  // The output is checked by its first and last line, which leaves the list of commands in between
  // free to grow.
  EXPECT_TRUE(help.out.starts_with("Usage: ciconfig <command>\n")) << help.out;
  EXPECT_TRUE(
      help.out.ends_with("Run \"ciconfig <command> --help\" for more information on a command.\n"));
  EXPECT_EQ(help.err, "");

  const RunResult unknown = RunCli({"--bogus"}, CleanEnv());
  EXPECT_EQ(unknown.status, 80);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "ciconfig: error: unknown flag --bogus\n");

  // The command line already gives a valid port, 1, yet the run fails: the environment value is
  // parsed even when a flag is present. The status is 1 here, not the 80 of a flag error.
  const RunResult bad_env =
      RunCli({"serve", "-d", "/d", "-r", "r", "--woodpecker-url", "w", "-p", "1"},
             CleanEnv({{"APP_SERVE_PORT", "abc"}}));
  EXPECT_EQ(bad_env.status, 1);
  EXPECT_EQ(bad_env.out, "");
  EXPECT_EQ(bad_env.err,
            "ciconfig: error: --port: expected a valid 64 bit int but got \"abc\" "
            "(from envar APP_SERVE_PORT=\"abc\")\n");
}

TEST(CliBinaryTest, FailedSyncEndsWithApplicationFailed) {
  TempDir tmp;
  const RunResult sync =
      RunCli({"sync", "--data-dir", tmp / "clone", "--repository", tmp / "no-such-repo"},
             CleanEnv({{"PLUGIN_DEBUG", "true"}}));
  EXPECT_EQ(sync.status, 1);
  // A command that fails while running reports through the log on standard output, so standard
  // error stays empty, unlike the flag errors above.
  EXPECT_EQ(sync.err, "");
  const std::string log = Plain(sync.out);
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\d\\d:\\d\\d:\\d\\d DEBUG application is "
                                                "called\n  └─ command: sync\n")))
      << log;
  // The end anchor makes the error record close the log. Its text is left open as one non-empty
  // line, since it depends on why the clone failed.
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d\\d:\\d\\d:\\d\\d ERROR application failed\n"
                                                "  └─ error: [^\n]+\n$")))
      << log;
}

// A loopback listener standing in for the CI server's key endpoint; it only counts
// connection attempts.
class KeyEndpoint {
 public:
  KeyEndpoint() {
    // SOCK_NONBLOCK lets the accept in WasContacted return at once when nothing is queued; a
    // blocking socket would hang the test in exactly the case it hopes to see.
    const LoopbackListener listener = ListenOnLoopback(16, SOCK_NONBLOCK);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
  }
  ~KeyEndpoint() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True when a connection is waiting; the kernel queues it even after the client exits.
  bool WasContacted() const {
    // Takes one connection off the queue, so a second call asks about a further connection. With
    // an empty queue accept gives -1, which becomes false.
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CliBinaryTest, ServeStartsNothingWhenSyncFails) {
  TempDir tmp;
  KeyEndpoint key;
  // The key URL, host and port are all usable, which leaves the absent repository as the one
  // reason to fail.
  const RunResult serve =
      RunCli({"serve", "-d", tmp / "clone", "-r", tmp / "no-such-repo", "--woodpecker-url",
              key.url(), "-H", "127.0.0.1", "-p", std::to_string(FreePort())},
             CleanEnv());
  EXPECT_EQ(serve.status, 1);
  EXPECT_EQ(serve.err, "");
  EXPECT_TRUE(std::regex_search(Plain(serve.out),
                                std::regex("ERROR application failed\n  └─ error: [^\n]+\n$")))
      << serve.out;
  // No contact means that the sync comes before the key is fetched; swapping the two steps in
  // `serve` would break this.
  EXPECT_FALSE(key.WasContacted());
}

}  // namespace
}  // namespace ciconfig::testing
