// The server's response writer: collects a handler's status, header fields and body, and
// forms the reply's bytes once the handler has returned. One per request, used only by the
// connection task that runs the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace ciconfig::http {

class BufferedResponseWriter : public ResponseWriter {
 public:
  // For a HEAD request the body is counted for Content-Length but not kept.
  explicit BufferedResponseWriter(bool head_request);

  Fields& Header() override { return header_; }
  // Writes without a status first write 200. Fails when the status allows no body.
  Result<size_t> Write(std::string_view bytes) override;
  Result<size_t> WriteOwned(std::string bytes) override;
  // Only the first call counts; the header fields are fixed at that moment. Informational
  // (1xx) statuses are not sent and do not count; a code outside 100..999 is sent as 500.
  void WriteHeader(int status) override;

  // The status of the reply: 200 when the handler wrote none.
  int status() const { return status_.value_or(200); }
  // Whether the handler's header fields ask to close the connection.
  bool RequestsClose() const;
  // The whole reply: status line, the handler's fields (Content-Length, Transfer-Encoding
  // and Connection replaced by the server's own, fields with invalid names dropped, line
  // breaks in values turned into spaces), Date unless set, the body.
  std::string Serialize(bool keep_alive, int request_version) const;
  // The same reply in two parts, so that the body goes out without being copied: the head
  // (status line and fields, up to and including the empty line) and the body as sent.
  std::string SerializeHead(bool keep_alive, int request_version) const;
  std::string_view SentBody() const;

 private:
  const Fields& SentHeader() const { return status_ ? sent_header_ : header_; }
  // Writes the status 200 if none was written; fails when the status allows no body.
  Error StartBody();

  bool head_request_;
  Fields header_;
  Fields sent_header_;  // header_ as it was when the status was written
  std::optional<int> status_;
  std::string body_;
  uint64_t body_size_ = 0;
};

// The HTTP-date form of `time`, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

// The reason phrase of `status`, or "" for a code without one.
std::string_view StatusText(int status);

// A reply the server makes itself when it cannot hand a request to the handler: the body is
// the status code and its reason phrase, and the connection closes after it.
std::string ServerErrorReply(int status);

}  // namespace ciconfig::http
