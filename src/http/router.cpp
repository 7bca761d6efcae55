#include "http/router.h"

#include <map>
#include <utility>
#include <vector>

#include "common/path.h"
#include "http/target.h"

namespace ciconfig::http {

struct Router::Table {
  // path -> method -> handler
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;
  std::vector<Middleware> middlewares;

  void Serve(ResponseWriter& writer, Request& request) const;
};

namespace {

void NotFound(ResponseWriter& writer) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  (void)writer.Write("404 page not found\n");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/" + std::string(path);
    path = rooted;
  }
  std::string cleaned = ciconfig::path::Clean(path);
  if (path.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

void Router::Table::Serve(ResponseWriter& writer, Request& request) const {
  const std::string cleaned = CleanPath(request.path);
  if (cleaned != request.path) {
    std::string location = EscapePath(cleaned);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    writer.Header().Set("Location", location);
    writer.WriteHeader(301);
    return;
  }
  const auto route = routes.find(request.path);
  if (route == routes.end()) {
    NotFound(writer);
    return;
  }
  const auto method = route->second.find(request.method);
  if (method == route->second.end()) {
    writer.WriteHeader(405);
    return;
  }
  // Built anew for every request, the last middleware innermost.
  Handler chain = method->second;
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) chain = (*it)(chain);
  chain(writer, request);
}

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string method, std::string path, Handler handler) {
  table_->routes[std::move(path)][std::move(method)] = std::move(handler);
}

void Router::Use(Middleware middleware) { table_->middlewares.push_back(std::move(middleware)); }

void Router::ServeHTTP(ResponseWriter& writer, Request& request) const {
  table_->Serve(writer, request);
}

Handler Router::AsHandler() const {
  return [table = std::shared_ptr<const Table>(table_)](ResponseWriter& writer, Request& request) {
    table->Serve(writer, request);
  };
}

}  // namespace ciconfig::http
