// The operations listener: a plain-HTTP listener of its own for the people and programs that
// run the service, apart from the CI server's. It answers GET /metrics (the metrics text),
// GET /status (status.h), GET /healthz and GET /readyz (the probes) and, when a hook secret is
// set, POST /hooks/push (the push hook) and POST /reload (reload.h), both 404 without a
// secret; other paths get 404, other methods 405. Its clients make a few small requests at a
// time, so it keeps few connections, closes them after a short idle time, holds few request
// bytes and gives a client little time to send a request or to take a reply.
// Made by Serve before anything else of start-up, so that the probes answer while start-up
// runs; its handlers run on its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "http/message.h"
#include "http/server.h"
#include "ops/hook_relay.h"
#include "ops/metrics.h"
#include "ops/probes.h"
#include "ops/status.h"
#include "options.h"

namespace ciconfig::ops {

// The Content-Type of the metrics text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Splits a listen address "host:port" (an IPv6 host in brackets, "[::1]:9100"; an empty host
// for every interface). The error names the address and the fault.
struct ListenAddress {
  std::string host;
  int64_t port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& address);

// The operations settings of the serve command, read and checked before anything starts.
struct OpsSettings {
  // "host:port", or empty when the listener is off: --ops-address, or its former name
  // --metrics-address.
  std::string address;
  // The push hook's shared secret, from --hook-secret or the file --hook-secret-file names
  // (secret_file.h); empty when the hook is off.
  std::string hook_secret;
  std::vector<PeerAddress> hook_peers;
};
Result<OpsSettings> ReadOpsSettings(const ServeOptions& options);

struct OpsRoutes {
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<const ServiceStatus> status;
  std::function<ProbeResult()> health;
  std::function<ProbeResult()> readiness;
  // Empty when the hook is off.
  http::Handler push_hook;
  // POST /reload (reload.h); empty, like the hook, without a hook secret.
  http::Handler reload;
};

// The event loops of the operations listener.
inline constexpr unsigned kOpsThreads = 2;

// A server listening on `address` with the routes above, keeping at most `max_connections`
// open and counting into `counters`. Not started yet.
Result<std::unique_ptr<http::Server>> ListenOps(const std::string& address, OpsRoutes routes,
                                                size_t max_connections,
                                                std::shared_ptr<http::ServerCounters> counters);

}  // namespace ciconfig::ops
