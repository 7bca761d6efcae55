#include "serve/metrics_http.h"

#include <utility>

#include "http/router.h"

namespace ciconfig::serve {
namespace {

// One scrape at a time is plenty; the configuration listener keeps its own threads.
constexpr unsigned kMetricsThreads = 1;
// A scrape carries no body.
constexpr uint64_t kMetricsMaxBody = 64 * 1024;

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

Result<std::unique_ptr<http::Server>> ListenMetrics(const std::string& address,
                                                    std::shared_ptr<const Metrics> metrics) {
  Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.error();

  http::Router router;
  router.Handle("GET", "/metrics", [metrics = std::move(metrics)](http::Request&) {
    http::Response response{200, {}, metrics->Render()};
    response.fields.Set("Content-Type", kMetricsContentType);
    return response;
  });
  http::ServerSettings settings;
  settings.threads = kMetricsThreads;
  settings.max_body_bytes = kMetricsMaxBody;
  auto server = std::make_unique<http::Server>(router.AsHandler(), settings);
  // Host and port are handed over as given, so the server judges the host as it does for
  // the configuration listener.
  if (Error e = server->Listen(parsed.value().host, parsed.value().port)) return e;
  return server;
}

}  // namespace ciconfig::serve
