/*
 * Finds a handler by path, then by method, once the path has proved to be in canonical form.
 * Router holds just a shared pointer to the table, so Route and the handlers from AsHandler run
 * the same lookup on the same data. Handle changes that table without a lock.
 */
#include "http/router.h"

#include <map>
#include <utility>

#include "common/path.h"
#include "http/target.h"

namespace ciconfig::http {

struct Router::Table {
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;

  Response Route(Request& request) const;
};

namespace {

Response NotFound() {
  Response response{404, {}, "404 page not found\n"};
  response.fields.Set("Content-Type", "text/plain; charset=utf-8");
  response.fields.Set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    // `path` is a view, so the joined text needs storage that lasts until the final back() check.
    rooted = "/" + std::string(path);
    path = rooted;
  }
  std::string cleaned = ciconfig::path::Clean(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

Response Router::Table::Route(Request& request) const {
  const std::string cleaned = CleanPath(request.path);
  if (cleaned != request.path) {
    // The path was compared decoded, so it is escaped again; the query is still raw and goes in
    // unchanged.
    std::string location = EscapePath(cleaned);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    Response redirect{301, {}, {}};
    redirect.fields.Set("Location", location);
    return redirect;
  }
  const auto route = routes.find(request.path);
  if (route == routes.end()) return NotFound();
  const auto method = route->second.find(request.method);
  if (method == route->second.end()) return Response{405, {}, {}};
  return method->second(request);
}

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string method, std::string path, Handler handler) {
  // Registering the same path and method again replaces the earlier handler.
  table_->routes[std::move(path)][std::move(method)] = std::move(handler);
}

Response Router::Route(Request& request) const { return table_->Route(request); }

Handler Router::AsHandler() const {
  // Captures the table, not `this`; routes added later through Handle are seen here too.
  return [table = std::shared_ptr<const Table>(table_)](Request& request) {
    return table->Route(request);
  };
}

}  // namespace ciconfig::http
