// The HTTP layer's request, reply and handler types, shared by the server, the router, the
// middlewares and the handler. A request object belongs to the one connection task that
// serves it; nothing here is shared between requests.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"

namespace ciconfig::http {

// Header or trailer fields in the order received. Names compare without regard to case;
// names set by the service are stored in canonical form (X-Request-Id).
class Fields {
 public:
  struct Line {
    std::string name;
    std::string value;
  };

  // Appends one field line.
  void Add(std::string_view name, std::string_view value);
  // Replaces every line of `name` with one line holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Removes every line of `name`.
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  std::vector<Line> lines_;
};

using ascii::EqualFold;

// Whether a comma-separated field value ("keep-alive, Upgrade") lists `token`, compared
// without regard to case.
bool HasToken(std::string_view list, std::string_view token);

// Canonical form of a field name: the first letter and every letter after a dash upper-case,
// the rest lower-case ("x-request-id" gives "X-Request-Id").
std::string CanonicalName(std::string_view name);

// Per-request values, found by key identity: two keys holding the same text never match.
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  // A copy of this context that also holds `value` under `key`.
  Context WithValue(const ContextKey& key, std::any value) const {
    Context copy = *this;
    copy.values_.emplace_back(&key, std::move(value));
    return copy;
  }
  // The value stored under `key` (the latest one), or nullptr.
  const std::any* Value(const ContextKey& key) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first == &key) return &it->second;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<const ContextKey*, std::any>> values_;
};

// One request as read by the server: head, body and trailers are complete before any
// handler runs.
struct Request {
  std::string method;      // as received, e.g. "POST"
  std::string target;      // the raw request target, e.g. "/ciconfig?x=1"
  std::string raw_path;    // the path of the target in escaped form (before '?')
  std::string path;        // the path in decoded form
  std::string raw_query;   // the text after '?', without it
  bool has_query = false;  // whether the target had a '?'
  Fields headers;
  Fields trailers;  // fields received after a chunked body
  std::string body;
  // Set when the body could not be read completely (it exceeded the server's body limit);
  // `body` then holds what was read. The connection closes after the reply.
  ciconfig::Error body_error;
  Context context;
};

// Builds the reply of one request. A status written after the body has started is ignored;
// a body written without a status implies 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  // Appends bytes to the body; returns the count written or an error.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // The same for bytes the writer may keep as they are: a writer that buffers the body
  // takes them over without a copy.
  virtual Result<size_t> WriteOwned(std::string bytes) { return Write(bytes); }
  virtual void WriteHeader(int status) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Takes the next handler and returns a handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace ciconfig::http
