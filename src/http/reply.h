// The bytes of a reply: the server forms them from the Response a handler returned, adding
// the framing fields it owns. Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ciconfig::http {

// The status a reply goes out with: a handler's status outside 200..999 (an informational
// one included, which is never a final reply) is sent as 500.
int SentStatus(const Response& response);

// Whether the status allows a body (1xx, 204 and 304 do not).
bool BodyAllowed(int status);

// Whether the handler's fields ask to close the connection.
bool RequestsClose(const Response& response);

// The head of the reply: the status line, the handler's fields (Content-Length,
// Transfer-Encoding and Connection replaced by the server's own, fields with invalid names
// dropped, line breaks in values turned into spaces), Date unless set, Content-Length (the
// body's size, also for a HEAD request, whose body is not sent) unless the status allows no
// body, and Connection as `keep_alive` and the request's version ask; up to and including
// the empty line.
std::string SerializeHead(const Response& response, bool keep_alive, int request_version);

// The body as sent after the head: empty for a HEAD request or a status that allows none.
std::string_view SentBody(const Response& response, bool head_request);

// The HTTP-date form of `time`, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

// The reason phrase of `status`, or "" for a code without one.
std::string_view StatusText(int status);

// A reply the server makes itself when it cannot hand a request to the handler: the body is
// the status code and its reason phrase, `extra` fields follow the server's own, and the
// connection closes after it.
std::string ServerErrorReply(int status, const Fields& extra = {});

// The reply of a handler that the request budget refused room for its reply
// (Request::ReserveReply): 503 with Retry-After, a body as the server's own replies have, and
// the connection closes after it.
Response BusyResponse();

}  // namespace ciconfig::http
