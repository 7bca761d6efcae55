#include "serve/serve.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cilogger/logger.h"
#include "http/router.h"
#include "http/server.h"
#include "options.h"
#include "serve/endpoint.h"
#include "serve/metrics.h"
#include "serve/metrics_http.h"
#include "serve/pubkey.h"
#include "serve/verify.h"
#include "workflows/cache.h"
#include "workflows/layout.h"
#include "workflows/refresh.h"

namespace ciconfig::serve {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{10};
constexpr int kMmapThreshold = 1024 * 1024;
// A scrape is short; the metrics listener gets little time once the service has stopped.
constexpr std::chrono::seconds kMetricsShutdownDeadline{1};

// The stop-signal queue: SIGINT and SIGTERM write their number to a pipe that the main
// thread waits on. Once subscribed, the handlers stay: a second signal during the stop
// sequence neither cuts it short nor ends the process.
int stop_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // A full pipe drops the signal, as a queue of capacity one would.
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

Error SubscribeStopSignals() {
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error(std::string("stop signal pipe: ") + std::strerror(errno));
  }
  // The pipe holds one pending signal at most: blocking reads, non-blocking writes.
  ::fcntl(stop_pipe[0], F_SETFL, 0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return {};
}

void WaitForStopSignal() {
  char byte;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Error Serve(const Options& options) {
  const ServeOptions& serve = options.Serve;
  const cilogger::Logger log = cilogger::Default();

  log.Info("fetch public key of Woodpecker CI");
  Result<PublicKey> key = GetPubKey(serve.WoodpeckerURL);
  if (!key.ok()) return key.error();

  workflows::Workflows& workflows = workflows::ProcessWorkflows();
  if (Error e = workflows.ReadAll(workflows::WorkflowRoot(options.DataDir))) {
    log.Error("failed to cache workflows");
    return e;
  }
  // The metrics exist only when their listener is asked for; they are shared with the
  // refresh thread and the request threads, which may outlive this function.
  std::shared_ptr<Metrics> metrics;
  if (!serve.MetricsAddress.empty()) metrics = std::make_shared<Metrics>(workflows);
  workflows::RefreshObserver observer;
  if (metrics) {
    observer = [metrics](const workflows::RefreshReport& report) {
      metrics->CountRefresh(report.updated, report.pull_duration, report.finished);
    };
  }
  workflows::StartBackground(workflows, options.DataDir, options.Repository, std::move(observer));

  const std::string address = serve.Hostname + ":" + std::to_string(serve.Port);
  log.Info("initialize backend");
  http::Router router;
  router.Handle("POST", "/ciconfig",
                MakeEndpoint(EndpointSettings{key.value(), &workflows, metrics, nullptr}));

  http::ServerSettings settings;
  settings.max_body_bytes = kMaxBodyBytes;
  http::Server server(router.AsHandler(), settings);

  log.Info("start server", "address", address);
  // Stop signals are taken over before the port opens: once the port accepts connections,
  // a supervisor's SIGTERM always gets the graceful stop, never the default kill.
  if (Error e = SubscribeStopSignals()) return e;
  // A service that cannot listen serves nothing: it fails instead of waiting for a signal.
  if (Error e = server.Listen(serve.Hostname, serve.Port)) {
    log.Error("HTTP server has been failed", "error", e);
    return e;
  }
  std::unique_ptr<http::Server> metrics_server;
  if (metrics) {
    log.Info("start metrics server", "address", serve.MetricsAddress);
    Result<std::unique_ptr<http::Server>> listening = ListenMetrics(serve.MetricsAddress, metrics);
    if (!listening.ok()) {
      log.Error("metrics server has been failed", "error", listening.error());
      return listening.error();
    }
    metrics_server = std::move(listening).value();
  }
  // Request bodies and replies are large buffers that live for one request. With glibc's
  // moving mmap threshold they end up in arenas that never shrink, so a burst of large
  // replies would keep its memory for good; above a fixed threshold they go back to the
  // system when freed.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // The sync and the first scan leave freed memory spread over the heap, where it would stay
  // resident for the life of the service; it goes back to the system before serving.
  malloc_trim(0);
  server.Start();
  if (metrics_server) metrics_server->Start();

  WaitForStopSignal();
  log.Info("server received a stop signal");

  if (!server.Shutdown(kShutdownDeadline)) log.Warn("timeout expired, force the shutdown");
  // Scrapes keep working while configuration requests drain; they stop last, unreported.
  if (metrics_server) (void)metrics_server->Shutdown(kMetricsShutdownDeadline);
  log.Info("server has been shutdown");
  return {};
}

}  // namespace ciconfig::serve
