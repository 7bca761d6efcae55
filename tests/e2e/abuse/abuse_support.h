// Pieces shared by the abuse tests: a running service over a small workflow repository, the
// service's resource figures read from /proc, and raw loopback sockets driven by hand.
// Every socket a helper opens is closed by its owner; every wait has a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service_fixture.h"

namespace ciconfig::testing {

using Millis = std::chrono::milliseconds;

// Resident memory, its peak, and open descriptors of a process.
struct ProcFigures {
  long rss_kb = 0;
  long peak_kb = 0;
  int fds = 0;
};
ProcFigures Figures(pid_t pid);
// Resets the peak resident figure (VmHWM) of `pid` to its current resident size.
void ResetPeak(pid_t pid);

// Raises this process's descriptor limit (children inherit it) to at least `count`.
void RaiseDescriptorLimit(unsigned long count);

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
class Socket {
 public:
  explicit Socket(int port);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends every byte; false on error or when `timeout` passes.
  bool SendAll(std::string_view bytes, Millis timeout = Millis(10000));
  // Reads one reply framed by Content-Length; nullopt when the peer closes first or on time-out.
  std::optional<HttpReply> ReadReply(Millis timeout = Millis(10000));
  // Reads (and drops) until the peer closes; true when it closed within `timeout`.
  bool WaitClosed(Millis timeout);
  // Bytes read but not yet part of a whole reply.
  const std::string& pending() const { return pending_; }
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// The bytes of a signed POST /ciconfig with `body`, kept alive or not.
std::string SignedRequestBytes(const Signer& signer, const std::string& body, bool keep_alive);

// The service over a repository whose workflows/web/push holds `files` workflow files of
// `file_size` bytes each, with its key endpoint and signer.
class Fixture {
 public:
  explicit Fixture(int files = 2, size_t file_size = 64);
  ~Fixture();
  Service& service() { return *service_; }
  int port() const { return service_->port(); }
  pid_t pid() { return service_->process().pid(); }
  const Signer& signer() const { return signer_; }
  // A signed request for repository "web", event "push", on a fresh connection.
  std::optional<HttpReply> Post();
  // Waits until the service's figures settle near `idle` (within the tolerances), or the time
  // passes; returns the last figures.
  ProcFigures SettleTowards(const ProcFigures& idle, long rss_tolerance_kb, int fd_tolerance,
                            Millis timeout);

 private:
  WorkflowRemote remote_;
  TempDir data_;
  Signer signer_;
  std::unique_ptr<KeyEndpoint> key_;
  std::unique_ptr<Service> service_;
};

// The `p`-th percentile (0..100) of `samples`, in the samples' unit.
double Percentile(std::vector<double> samples, double p);

}  // namespace ciconfig::testing
