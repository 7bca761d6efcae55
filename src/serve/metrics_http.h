// The metrics listener's server, which answers GET /metrics on its own router. Made by Serve
// at start-up; the handler runs on the server's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/message.h"
#include "http/server.h"
#include "serve/metrics.h"

namespace ciconfig::serve {

// The Content-Type of the metrics text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Splits a listen address "host:port" (an IPv6 host in brackets, "[::1]:9100"; an empty host
// for every interface). The error names the address and the fault.
struct ListenAddress {
  std::string host;
  int64_t port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& address);

// A server listening on `address` whose router answers GET /metrics with the metrics text;
// other paths get 404, other methods 405. Not started yet.
Result<std::unique_ptr<http::Server>> ListenMetrics(const std::string& address,
                                                    std::shared_ptr<const Metrics> metrics);

}  // namespace ciconfig::serve
