#include "serve/serve.h"

#include <fcntl.h>
#include <git2.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cilogger/logger.h"
#include "common/run_schedule.h"
#include "common/version.h"
#include "endpoint/endpoint.h"
#include "endpoint/pubkey.h"
#include "endpoint/verify.h"
#include "http/router.h"
#include "http/server.h"
#include "ops/hook.h"
#include "ops/hook_relay.h"
#include "ops/metrics.h"
#include "ops/ops_listener.h"
#include "ops/probes.h"
#include "ops/reload.h"
#include "ops/status.h"
#include "options.h"
#include "serve/descriptor_plan.h"
#include "serve/event_loops.h"
#include "workflows/cache.h"
#include "workflows/followed_branch.h"
#include "workflows/refresh.h"
#include "workflows/revision.h"

namespace ciconfig::serve {
namespace {

constexpr std::chrono::seconds kShutdownDeadline{10};
constexpr int kMmapThreshold = 1024 * 1024;
// Scrapes and probes are short; the operations listener gets little time once the service
// has stopped.
constexpr std::chrono::seconds kOpsShutdownDeadline{1};

// The signal queue: SIGINT, SIGTERM and SIGHUP write their number to a pipe that the main
// thread waits on; the handler does nothing else. Once subscribed, the handlers stay: a second
// stop signal during the stop sequence neither cuts it short nor ends the process.
int signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  // A full pipe drops the signal: the ones already queued say the same.
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

Error SubscribeSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error(std::string("signal pipe: ") + std::strerror(errno));
  }
  // Blocking reads, non-blocking writes.
  ::fcntl(signal_pipe[0], F_SETFL, 0);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  return {};
}

int WaitForSignal() {
  char byte = 0;
  while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

// Fetches the CI server's key again and puts it in use; a failure keeps the key in use.
// Runs on the key reload thread, so that a slow CI server holds up neither the refresh nor
// the stop signal.
void ReloadKey(const std::string& woodpecker_url, endpoint::CurrentKey& key, ops::Metrics* metrics,
               ops::ServiceStatus* status) {
  const cilogger::Logger log = cilogger::Default();
  log.Info("reload public key of Woodpecker CI");
  const Result<endpoint::PublicKey> fetched = endpoint::GetPubKey(woodpecker_url);
  if (!fetched.ok()) {
    log.Error("failed to reload public key, the key in use stays", "error", fetched.error());
    if (metrics) metrics->CountKeyReload(ops::KeyReloadOutcome::kFailed);
    return;
  }
  const bool changed = key.Replace(fetched.value());
  if (status) status->KeyLoaded(fetched.value(), std::chrono::system_clock::now());
  log.Info("public key has been reloaded", "changed", changed);
  if (metrics) {
    metrics->CountKeyReload(changed ? ops::KeyReloadOutcome::kChanged
                                    : ops::KeyReloadOutcome::kUnchanged);
  }
}

// Where the push hook's host and port are, for the relay to skip itself.
ops::HookRelaySettings RelaySettings(const ops::OpsSettings& ops_settings,
                                     std::shared_ptr<ops::Metrics> metrics) {
  ops::HookRelaySettings relay;
  relay.peers = ops_settings.hook_peers;
  const Result<ops::ListenAddress> own = ops::ParseListenAddress(ops_settings.address);
  if (own.ok()) {
    std::string host = own.value().host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    relay.own_host = host;
    relay.own_port = static_cast<uint16_t>(own.value().port);
  }
  relay.metrics = std::move(metrics);
  return relay;
}

// Raises the descriptor limit and gives each listener its connection cap (descriptor_plan.h),
// with a record of the outcome and of the event loops.
ConnectionCaps PlanDescriptors(const ServeOptions& serve, const ops::OpsSettings& ops_settings,
                               const EventLoops& loops, const cilogger::Logger& log) {
  const DescriptorLimit limit = RaiseDescriptorLimit();
  if (limit.error) log.Warn("failed to raise the descriptor limit", "error", limit.error);
  // However many packs the clone gathers, a refresh keeps this many open at once; the git
  // library keeps them all open otherwise.
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, kRefreshPackFiles);
  DescriptorNeeds needs;
  needs.limit = limit.soft;
  needs.in_use = OpenDescriptors();
  needs.config_loops = loops.count;
  needs.ops_loops = ops_settings.address.empty() ? 0 : ops::kOpsThreads;
  needs.relay = !ops_settings.hook_peers.empty();
  needs.requested = serve.MaxConnections;
  const ConnectionCaps caps = PlanConnections(needs);
  if (serve.MaxConnections > 0 && caps.config < static_cast<size_t>(serve.MaxConnections)) {
    log.Warn("connection limit lowered to what the descriptor limit allows", "requested",
             serve.MaxConnections, "allowed", caps.allowed, "descriptor_limit", limit.soft);
  }
  if (caps.starved) {
    log.Warn("descriptor limit leaves little room for connections", "descriptor_limit", limit.soft,
             "max_connections", caps.config);
  }
  if (ops_settings.address.empty()) {
    log.Info("connection limits", "descriptor_limit", limit.soft, "max_connections", caps.config,
             "event_loops", loops.count, "event_loops_source", loops.source);
  } else {
    log.Info("connection limits", "descriptor_limit", limit.soft, "max_connections", caps.config,
             "ops_max_connections", caps.ops, "event_loops", loops.count, "event_loops_source",
             loops.source);
  }
  return caps;
}

}  // namespace

Error Serve(const Options& options) {
  const ServeOptions& serve = options.Serve;
  const cilogger::Logger log = cilogger::Default();
  Result<ops::OpsSettings> read_ops = ops::ReadOpsSettings(serve);
  if (!read_ops.ok()) return read_ops.error();
  const ops::OpsSettings& ops_settings = read_ops.value();
  if (serve.MaxConnections < 0) return Error("--max-connections must not be negative");
  // Request bodies and replies are large buffers that live for one request. With glibc's
  // moving mmap threshold they end up in arenas that never shrink, so a burst of large
  // replies would keep its memory for good; above a fixed threshold they go back to the
  // system when freed. Set before any thread starts.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  const Result<EventLoops> counted = CountEventLoops(serve.Threads);
  if (!counted.ok()) return counted.error();
  const EventLoops& loops = counted.value();
  const ConnectionCaps caps = PlanDescriptors(serve, ops_settings, loops, log);
  const auto config_counters = std::make_shared<http::ServerCounters>();
  const auto ops_counters = std::make_shared<http::ServerCounters>();

  workflows::Workflows& workflows = workflows::ProcessWorkflows();
  // The metrics and the status exist only when their listener is asked for; like the
  // schedules, they are shared with threads that may outlive this function.
  std::shared_ptr<ops::Metrics> metrics;
  std::shared_ptr<ops::ServiceStatus> status;
  if (!ops_settings.address.empty()) {
    metrics = std::make_shared<ops::Metrics>(workflows);
    status = std::make_shared<ops::ServiceStatus>(workflows, kProgramVersion);
    metrics->WatchListener("config", caps.config, config_counters);
    metrics->WatchListener("ops", caps.ops, ops_counters);
  }
  const std::shared_ptr<RunSchedule> refresh = workflows::MakeRefreshSchedule();
  const auto key_reloads =
      std::make_shared<RunSchedule>(RunSchedule::kNoPeriod, /*first_at_once=*/false);
  // What SIGHUP and POST /reload do: pull now and fetch the key again, each on its own thread.
  // Asked for before start-up has ended, both run once it has.
  const auto reload = [refresh, key_reloads] {
    refresh->Request(Trigger::kSignal);
    key_reloads->Request(Trigger::kSignal);
  };
  const auto branch = std::make_shared<ops::MirrorBranch>();
  const auto readiness = std::make_shared<ops::Readiness>();
  const auto health = std::make_shared<ops::Health>(refresh);

  // The operations listener opens first, so that the probes tell an orchestrator how far
  // start-up has come.
  std::unique_ptr<http::Server> ops_server;
  if (!ops_settings.address.empty()) {
    ops::OpsRoutes routes{metrics,
                          status,
                          [health] { return health->Check(); },
                          [readiness] { return readiness->Check(); },
                          nullptr,
                          nullptr};
    if (!ops_settings.hook_secret.empty()) {
      std::shared_ptr<ops::HookRelay> relay;
      if (!ops_settings.hook_peers.empty())
        relay = ops::HookRelay::Start(RelaySettings(ops_settings, metrics));
      routes.push_hook = ops::MakePushHook(
          ops::HookSettings{ops_settings.hook_secret, refresh, branch, relay, metrics});
      routes.reload = ops::MakeReload(
          {.secret = ops_settings.hook_secret, .reload = reload, .metrics = metrics});
    }
    log.Info("start metrics server", "address", ops_settings.address);
    Result<std::unique_ptr<http::Server>> listening =
        ops::ListenOps(ops_settings.address, std::move(routes), caps.ops, ops_counters);
    if (!listening.ok()) {
      log.Error("metrics server has been failed", "error", listening.error());
      return listening.error();
    }
    ops_server = std::move(listening).value();
    ops_server->Start();
  }

  log.Info("fetch public key of Woodpecker CI");
  Result<endpoint::PublicKey> fetched = endpoint::GetPubKey(serve.WoodpeckerURL);
  if (!fetched.ok()) return fetched.error();
  const auto key = std::make_shared<endpoint::CurrentKey>(fetched.value());
  if (status) status->KeyLoaded(fetched.value(), std::chrono::system_clock::now());
  readiness->KeyLoaded();

  // Nothing moves the clone before the refresh thread starts, so the commit read here is the
  // one the scan reads.
  if (Error e = workflows::ScanClone(workflows, options.DataDir)) {
    log.Error("failed to cache workflows");
    return e;
  }
  readiness->CacheLoaded();
  // The refresh thread owns the clone from here on; this is the last look from this thread.
  branch->Set(workflows::FollowedBranch(options.DataDir), workflows::ChannelRefs(workflows));
  workflows::RefreshObserver observer;
  observer.started = [status](Trigger trigger, std::chrono::system_clock::time_point when) {
    if (status) status->PullStarted(trigger, when);
  };
  observer.finished = [metrics, status, branch](const workflows::RefreshReport& report) {
    if (!report.error) branch->Set(report.followed_branch, report.channel_refs);
    if (metrics) metrics->CountRefresh(report);
    if (status) status->PullFinished(report);
  };
  workflows::RefreshSettings refresh_settings{
      .data_dir = options.DataDir,
      .repository_option = options.Repository,
      // The parser admits only the two values.
      .on_pull_failure = workflows::ParseOnPullFailure(serve.OnPullFailure)
                             .value_or(workflows::OnPullFailure::kExit)};
  workflows::StartBackground(refresh, workflows, std::move(refresh_settings), std::move(observer));
  RunDetached(key_reloads,
              [url = serve.WoodpeckerURL, key, metrics, status](const RunSchedule::Run&) {
                ReloadKey(url, *key, metrics.get(), status.get());
              });

  const std::string address = serve.Hostname + ":" + std::to_string(serve.Port);
  log.Info("initialize backend");
  http::Router router;
  endpoint::EndpointSettings config_route{.key = key, .workflows = &workflows};
  // The parser admits only the three values.
  config_route.repository_workflows = endpoint::ParseRepositoryWorkflows(serve.RepositoryWorkflows)
                                          .value_or(endpoint::RepositoryWorkflows::kReplace);
  if (metrics) {
    config_route.count_request = [metrics](int status, std::chrono::nanoseconds elapsed,
                                           std::string_view channel) {
      metrics->CountRequest(status, elapsed, channel);
    };
    config_route.count_refused = [metrics](const Error& error) {
      metrics->CountVerifyFailure(ops::ClassifyVerifyFailure(error));
    };
  }
  router.Handle("POST", "/ciconfig", endpoint::MakeEndpoint(std::move(config_route)));

  http::ServerSettings settings;
  settings.max_body_bytes = endpoint::kMaxBodyBytes;
  settings.max_connections = caps.config;
  settings.threads = loops.count;
  settings.counters = config_counters;
  http::Server server(router.AsHandler(), settings);

  log.Info("start server", "address", address);
  // Signals are taken over before the port opens: once the port accepts connections, a
  // supervisor's SIGTERM always gets the graceful stop, never the default kill, and SIGHUP
  // always reloads.
  if (Error e = SubscribeSignals()) return e;
  // A service that cannot listen serves nothing: it fails instead of waiting for a signal.
  if (Error e = server.Listen(serve.Hostname, serve.Port)) {
    log.Error("HTTP server has been failed", "error", e);
    return e;
  }
  // The sync and the first scan leave freed memory spread over the heap, where it would stay
  // resident for the life of the service; it goes back to the system before serving.
  malloc_trim(0);
  server.Start();
  readiness->Accepting();
  health->WatchLoops(server.LoopCheck());

  // SIGHUP reloads; this thread goes back to waiting at once.
  while (WaitForSignal() == SIGHUP) {
    log.Info("server received a reload signal");
    reload();
  }
  readiness->Stopping();
  log.Info("server received a stop signal");

  if (!server.Shutdown(kShutdownDeadline)) log.Warn("timeout expired, force the shutdown");
  // Scrapes and probes keep working while configuration requests drain; they stop last,
  // unreported.
  if (ops_server) (void)ops_server->Shutdown(kOpsShutdownDeadline);
  log.Info("server has been shutdown");
  return {};
}

}  // namespace ciconfig::serve
