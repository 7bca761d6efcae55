// The HTTP layer's request, reply and handler types, shared by the server, the router and
// the handlers. A request object belongs to the one connection task that
// serves it; nothing here is shared between requests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/error.h"
#include "http/request_budget.h"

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
  // Puts one field line, its name in canonical form, before all others.
  void Prepend(std::string_view name, std::string_view value);
  // Replaces every line of `name` with one line holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Removes every line of `name`.
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // How many lines `name` has.
  size_t Count(std::string_view name) const;

  const std::vector<Line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }

 private:
  // Room for this many lines is taken with the first: a request has about ten, a reply a few.
  static constexpr size_t kFirstLines = 12;
  void MakeRoom() {
    if (lines_.capacity() == 0) lines_.reserve(kFirstLines);
  }

  std::vector<Line> lines_;
};

using ascii::EqualFold;

// Whether a comma-separated field value ("keep-alive, Upgrade") lists `token`, compared
// without regard to case.
bool HasToken(std::string_view list, std::string_view token);

// Canonical form of a field name: the first letter and every letter after a dash upper-case,
// the rest lower-case ("x-request-id" gives "X-Request-Id").
std::string CanonicalName(std::string_view name);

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

  // Whether the reply may hold `bytes` in all, with what the handler holds to build it:
  // always up to the server's free reply size, beyond it only as far as the listener's
  // request budget covers them. A handler that can bound its reply asks before it builds it,
  // and may ask again for more; when refused, it answers BusyResponse() (reply.h), and the
  // connection closes after that reply. True for a request that no server read.
  bool ReserveReply(uint64_t bytes);
  // The same, but a refusal leaves the request as it was: for a bound that is cheap to know
  // and may be far above what the reply takes, before the exact size is worked out.
  bool TryReserveReply(uint64_t bytes);
  // The reply's share of the budget, held by the server until the reply has been sent.
  Reservation* reply_reservation = nullptr;
  bool reply_refused = false;
};

// The reply to one request, as a handler returns it. The server adds the framing fields
// (Date unless set, Content-Length, Connection) and leaves the body out where the status or a
// HEAD request allows none.
struct Response {
  int status = 200;
  Fields fields;
  std::string body;
};

// Answers one request. Called on the server's threads, many at a time.
using Handler = std::function<Response(Request&)>;

}  // namespace ciconfig::http
