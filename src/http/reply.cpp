#include "http/reply.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "common/ascii.h"

namespace ciconfig::http {
namespace {

bool IsValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!ascii::IsTokenChar(c)) return false;
  }
  return true;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  const size_t start = out.size();
  out += value;
  // A line break would end the field early.
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";
}

// The Date field of a reply sent now, formatted once a second on each thread.
const std::string& DateNow() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (second != formatted_second) {
    formatted = HttpDate(std::chrono::system_clock::from_time_t(second));
    formatted_second = second;
  }
  return formatted;
}

std::string ServerErrorBody(int status) {
  return std::to_string(status) + " " + std::string(StatusText(status));
}

}  // namespace

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

int SentStatus(const Response& response) {
  return response.status < 200 || response.status > 999 ? 500 : response.status;
}

bool RequestsClose(const Response& response) {
  for (std::string_view value : response.fields.Values("Connection")) {
    if (HasToken(value, "close")) return true;
  }
  return false;
}

std::string_view SentBody(const Response& response, bool head_request) {
  if (head_request || !BodyAllowed(SentStatus(response))) return {};
  return response.body;
}

std::string SerializeHead(const Response& response, bool keep_alive, int request_version) {
  const int code = SentStatus(response);
  std::string out;
  out.reserve(256);
  AppendStatusLine(out, code);
  for (const Fields::Line& line : response.fields.lines()) {
    if (!IsValidFieldName(line.name) || EqualFold(line.name, "Content-Length") ||
        EqualFold(line.name, "Transfer-Encoding") || EqualFold(line.name, "Connection")) {
      continue;
    }
    AppendField(out, line.name, line.value);
  }
  if (!response.fields.Has("Date")) AppendField(out, "Date", DateNow());
  if (BodyAllowed(code)) AppendField(out, "Content-Length", std::to_string(response.body.size()));
  if (!keep_alive) {
    AppendField(out, "Connection", "close");
  } else if (request_version < 11) {
    AppendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

std::string_view StatusText(int status) {
  namespace bh = boost::beast::http;
  if (status < 0) return "";
  const bh::status known = bh::int_to_status(static_cast<unsigned>(status));
  if (known == bh::status::unknown) return "";
  const auto reason = bh::obsolete_reason(known);
  return std::string_view(reason.data(), reason.size());
}

std::string ServerErrorReply(int status, const Fields& extra) {
  const std::string body = ServerErrorBody(status);
  std::string out;
  AppendStatusLine(out, status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Date", DateNow());
  for (const Fields::Line& line : extra.lines()) AppendField(out, line.name, line.value);
  AppendField(out, "Content-Length", std::to_string(body.size()));
  AppendField(out, "Connection", "close");
  out += "\r\n";
  out += body;
  return out;
}

Response BusyResponse() {
  Response busy{503, {}, ServerErrorBody(503)};
  busy.fields.Set("Content-Type", "text/plain; charset=utf-8");
  busy.fields.Set("Retry-After", "1");
  return busy;
}

}  // namespace ciconfig::http
