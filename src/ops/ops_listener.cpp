#include "ops/ops_listener.h"

#include <utility>

#include "http/router.h"
#include "ops/hook.h"
#include "ops/secret_file.h"

namespace ciconfig::ops {
namespace {

// A scraper, an orchestrator and a git host each open a connection now and then; one that
// idles longer than this is closed, so that idle ones never fill the listener's few slots.
constexpr std::chrono::seconds kOpsIdleTimeout{5};
// Bodies are hooks of 1 MiB at most, a few at a time; heads are small.
constexpr uint64_t kOpsRequestBudget = 4 << 20;
// Probes, scrapers and git hosts send a small head at once and a hook's body right after it,
// and take replies of a few KB; a client slower than this holds one of the few slots for no
// purpose. A head is due within 2 s of its first byte, the whole request within 5 s, and the
// reply is to be taken within 5 s.
constexpr std::chrono::seconds kOpsHeadTimeout{2};
constexpr std::chrono::seconds kOpsReadTimeout{5};
constexpr std::chrono::seconds kOpsWriteTimeout{5};

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& address) {
  auto fail = [&](const char* why) { return Error("listen tcp " + address + ": " + why); };
  const size_t colon = address.rfind(':');
  // The last colon of "[::1]" lies inside the brackets: there is no port.
  if (colon == std::string::npos || address.find(']', colon) != std::string::npos) {
    return fail("missing port in address");
  }
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) return fail("invalid port");
  int64_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return fail("invalid port");
  return ListenAddress{address.substr(0, colon), number};
}

Result<OpsSettings> ReadOpsSettings(const ServeOptions& options) {
  OpsSettings ops;
  if (!options.OpsAddress.empty() && !options.MetricsAddress.empty() &&
      options.OpsAddress != options.MetricsAddress) {
    return Error("--ops-address and its former name --metrics-address give different addresses");
  }
  ops.address = options.OpsAddress.empty() ? options.MetricsAddress : options.OpsAddress;

  Result<std::string> secret =
      ReadHookSecret(options.HookSecret, options.HookSecretFile, CredentialsDirectory());
  if (!secret.ok()) return secret.error();
  ops.hook_secret = std::move(secret).value();
  if (!ops.hook_secret.empty() && ops.address.empty()) {
    return Error("the push hook needs the operations listener: set --ops-address");
  }

  if (!options.HookPeers.empty()) {
    if (ops.hook_secret.empty()) {
      return Error("--hook-peers needs the push hook: set a hook secret");
    }
    Result<std::vector<PeerAddress>> peers = ParsePeers(options.HookPeers);
    if (!peers.ok()) return peers.error();
    ops.hook_peers = std::move(peers).value();
  }
  return ops;
}

Result<std::unique_ptr<http::Server>> ListenOps(const std::string& address, OpsRoutes routes,
                                                size_t max_connections,
                                                std::shared_ptr<http::ServerCounters> counters) {
  Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.error();

  http::Router router;
  router.Handle("GET", "/metrics", [metrics = std::move(routes.metrics)](http::Request&) {
    http::Response response{200, {}, metrics->Render()};
    response.fields.Set("Content-Type", kMetricsContentType);
    return response;
  });
  router.Handle("GET", "/status", [status = std::move(routes.status)](http::Request&) {
    http::Response response{200, {}, status->Render()};
    response.fields.Set("Content-Type", kStatusContentType);
    return response;
  });
  router.Handle("GET", "/healthz", [health = std::move(routes.health)](http::Request&) {
    return ProbeReply(health());
  });
  router.Handle("GET", "/readyz", [readiness = std::move(routes.readiness)](http::Request&) {
    return ProbeReply(readiness());
  });
  if (routes.push_hook) router.Handle("POST", "/hooks/push", std::move(routes.push_hook));
  if (routes.reload) router.Handle("POST", "/reload", std::move(routes.reload));

  http::ServerSettings settings;
  // A scrape, a probe and a hook at a time; a probe may wait briefly for the configuration
  // listener's loops, so it has a thread besides the one that scrapes.
  settings.threads = kOpsThreads;
  settings.max_body_bytes = kMaxHookBytes;
  settings.head_timeout = kOpsHeadTimeout;
  settings.read_timeout = kOpsReadTimeout;
  settings.write_timeout = kOpsWriteTimeout;
  settings.idle_timeout = kOpsIdleTimeout;
  settings.max_connections = max_connections;
  settings.request_budget_bytes = kOpsRequestBudget;
  settings.counters = std::move(counters);
  auto server = std::make_unique<http::Server>(router.AsHandler(), settings);
  // Host and port are handed over as given, so the server judges the host as it does for
  // the configuration listener.
  if (Error e = server->Listen(parsed.value().host, parsed.value().port)) return e;
  return server;
}

}  // namespace ciconfig::ops
