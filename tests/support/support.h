// Test support: temporary directories, child processes with time limits, loopback ports
// and raw HTTP over loopback. Every process started here is stopped by its owner's
// destructor; every wait has a time limit.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ciconfig::testing {

// The built binary (build/ciconfig), from the CICONFIG_BINARY compile definition.
std::string BinaryPath();
// The source tree's root, from the CICONFIG_SOURCE_DIR compile definition.
std::string SourceDir();

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` to completion (killed after `timeout`), capturing standard output and error.
RunResult Run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::string& cwd = "", const std::string& stdin_text = "");

// Runs a shell command line with `sh -c`; fails the current test when it exits non-zero.
std::string Shell(const std::string& command, const EnvChanges& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A background child process whose output goes to files; stopped (SIGTERM, then SIGKILL)
// when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvChanges& env = {},
          const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal to the process.
  void Signal(int sig);
  // Waits for the exit; the exit status (or 128 + signal), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, a short wait, then SIGKILL; returns the status.
  int Stop();
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard output contains `text`; false on time-out or exit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir logs_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// A socket listening on an ephemeral port of 127.0.0.1 (`flags` as for socket(2)); fd is -1
// when that failed.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener ListenOnLoopback(int backlog = 16, int flags = SOCK_CLOEXEC);
// A socket connected to 127.0.0.1:port (or another loopback address `ip`), or -1.
int ConnectLoopback(int port, const std::string& ip = "127.0.0.1");
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Whether process `pid` holds the socket listening on `port` of the loopback or any address
// (another process may have taken a port that was free a moment ago).
bool ListensOn(pid_t pid, int port);

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes.
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        const std::string& ip = "127.0.0.1");

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const;  // first value, case-insensitive
  bool HasHeader(const std::string& name) const;
};

// Parses one HTTP/1.1 reply (Content-Length or chunked framing).
std::optional<HttpReply> ParseReply(const std::string& raw);

// Sends one request with Connection: close and parses the reply.
std::optional<HttpReply> HttpRequest(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "");
// The same to another loopback address `ip`, such as 127.0.0.2.
std::optional<HttpReply> HttpRequestAt(
    const std::string& ip, int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "");

}  // namespace ciconfig::testing
