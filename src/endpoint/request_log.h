// Request logging: each request of the configuration route gets a request ID (a ULID), a
// request logger that carries it, and one "request completed" record. The records of one
// request go out together, with one write, when its RequestLog ends. A RequestLog belongs to
// the thread serving its request; IDs come from one locked source shared by all threads.
#pragma once

#include <chrono>
#include <string>

#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"
#include "http/message.h"

namespace ciconfig::endpoint {

class RequestLog {
 public:
  // Makes the request ID and the request logger; starts the request's clock.
  RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // The request ID, for the X-Request-ID reply field.
  const std::string& id() const { return id_; }
  // The process-wide logger with `request_id` bound.
  const cilogger::Logger& logger() const { return logger_; }

  // Writes "request completed" with the reply's status, the time since the log began, and
  // the request's method and path.
  void Completed(int status, const http::Request& request) const;

 private:
  // First, so that every record of the request, the ID's own included, joins the batch.
  cilogger::RecordBatch batch_;
  std::string id_;
  cilogger::Logger logger_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ciconfig::endpoint
