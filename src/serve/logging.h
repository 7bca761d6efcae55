// Request logging: a request ID for every request of the configuration route, the
// X-Request-Id header, a request logger carried in the request context, and one
// "request completed" record per request. Thread-safe: IDs come from one locked source.
#pragma once

#include "http/message.h"

namespace ciconfig::serve {

// The context key under which the request logger (a cilogger::Logger) is stored.
extern const http::ContextKey kLoggerKey;

// Wraps `next` in the request logging.
http::Handler LoggingMiddleware(http::Handler next);

}  // namespace ciconfig::serve
