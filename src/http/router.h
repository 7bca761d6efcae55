// The router: routes by exact path and exact method and redirects uncleaned paths. Routes
// are all registered before serving starts; afterwards the router is only read, from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ciconfig::http {

// The canonical form of a request path: "" becomes "/", a missing leading "/" is added,
// repeated slashes and "." and ".." elements are resolved as text, and a trailing slash is
// kept unless the result is "/". Idempotent; never yields "//", "/./" or "/../".
std::string CleanPath(std::string_view path);

class Router {
 public:
  Router();

  // Routes requests for exactly `path` (decoded form) made with exactly `method` to
  // `handler`.
  void Handle(std::string method, std::string path, Handler handler);

  // Answers one request:
  // - an uncleaned path: 301 to the cleaned path with the query kept, no body;
  // - a known path and method: the route's handler;
  // - a known path, another method: 405, empty body;
  // - any other path: 404 "404 page not found\n".
  Response Route(Request& request) const;

  // A handler that serves through this router's routes; it shares them, so it stays valid
  // after the router itself is gone.
  Handler AsHandler() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace ciconfig::http
