/*
 * Ties a request's log records together by ID and reports its duration on completion.
 */
#include "endpoint/request_log.h"

#include "endpoint/ulid.h"

namespace ciconfig::endpoint {

// id_ is declared before logger_, so it is set when With binds it.
RequestLog::RequestLog()
    : id_(NewRequestID()), logger_(cilogger::Default().With("request_id", id_)) {
  logger_.Debug("generate reqeust ID");
  start_ = std::chrono::steady_clock::now();
}

void RequestLog::Completed(int status, const http::Request& request) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start_);
  // Fractions survive: 1500000 ns is logged as 1.5.
  logger_.Info("request completed", "status", status, "elapse_time_ms",
               static_cast<double>(elapsed.count()) / 1e6, "method", request.method, "path",
               request.path);
}

}  // namespace ciconfig::endpoint
