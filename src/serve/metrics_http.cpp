#include "serve/metrics_http.h"

#include <chrono>
#include <utility>

#include "http/router.h"

namespace ciconfig::serve {
namespace {

// Passes the writer operations through and keeps the last status written.
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Fields& Header() override { return wrapped_.Header(); }
  Result<size_t> Write(std::string_view bytes) override { return wrapped_.Write(bytes); }
  Result<size_t> WriteOwned(std::string bytes) override {
    return wrapped_.WriteOwned(std::move(bytes));
  }
  void WriteHeader(int status) override {
    status_ = status;
    wrapped_.WriteHeader(status);
  }
  int status() const { return status_; }

 private:
  http::ResponseWriter& wrapped_;
  int status_ = 200;
};

// One scrape at a time is plenty; the configuration listener keeps its own threads.
constexpr unsigned kMetricsThreads = 1;
// A scrape carries no body.
constexpr uint64_t kMetricsMaxBody = 64 * 1024;

}  // namespace

http::Middleware MetricsMiddleware(std::shared_ptr<Metrics> metrics) {
  // The router keeps the middleware, and with it `metrics`, for as long as it routes; the
  // handler made for each request borrows the pointer and leaves the count of owners alone.
  return [metrics = std::move(metrics)](http::Handler next) -> http::Handler {
    return [metrics = metrics.get(), next = std::move(next)](http::ResponseWriter& writer,
                                                             http::Request& request) {
      const auto start = std::chrono::steady_clock::now();
      StatusRecorder recorder(writer);
      next(recorder, request);
      metrics->CountRequest(recorder.status(), std::chrono::steady_clock::now() - start);
    };
  };
}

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
  router.Handle("GET", "/metrics",
                [metrics = std::move(metrics)](http::ResponseWriter& writer, http::Request&) {
                  const std::string text = metrics->Render();
                  writer.Header().Set("Content-Type", kMetricsContentType);
                  writer.WriteHeader(200);
                  (void)writer.Write(text);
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
