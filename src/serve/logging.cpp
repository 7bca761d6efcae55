#include "serve/logging.h"

#include <chrono>
#include <string>
#include <utility>

#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"
#include "serve/ulid.h"

namespace ciconfig::serve {

const http::ContextKey kLoggerKey("logger");

namespace {

// Passes the three writer operations through and remembers the status last written, so the
// completion record can report it.
class responseWriter : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  http::Fields& Header() override { return wrapped_.Header(); }
  Result<size_t> Write(std::string_view bytes) override { return wrapped_.Write(bytes); }
  Result<size_t> WriteOwned(std::string bytes) override {
    return wrapped_.WriteOwned(std::move(bytes));
  }
  void WriteHeader(int status) override {
    statusCode = status;
    wrapped_.WriteHeader(status);
  }

  int statusCode = 200;

 private:
  http::ResponseWriter& wrapped_;
};

// Gives the request its own context for the inner handlers and puts the caller's back when
// they return, however they return.
class ContextSwap {
 public:
  ContextSwap(http::Request& request, http::Context context)
      : request_(request), saved_(std::exchange(request.context, std::move(context))) {}
  ~ContextSwap() { request_.context = std::move(saved_); }
  ContextSwap(const ContextSwap&) = delete;
  ContextSwap& operator=(const ContextSwap&) = delete;

 private:
  http::Request& request_;
  http::Context saved_;
};

}  // namespace

http::Handler LoggingMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& writer, http::Request& request) {
    // The records of one request go out together, with one write, when it completes.
    const cilogger::RecordBatch batch;
    const std::string id = NewRequestID();
    writer.Header().Set("X-Request-ID", id);
    const cilogger::Logger logger = cilogger::Default().With("request_id", id);
    logger.Debug("generate reqeust ID");
    ContextSwap swap(request, request.context.WithValue(kLoggerKey, logger));
    const auto start = std::chrono::steady_clock::now();
    responseWriter recorder(writer);
    next(recorder, request);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    logger.Info("request completed", "status", recorder.statusCode, "elapse_time_ms",
                static_cast<double>(elapsed.count()) / 1e6, "method", request.method, "path",
                request.path);
  };
}

}  // namespace ciconfig::serve
