#include "http/request_parser.h"

#include <algorithm>

namespace ciconfig::http {

RequestParser::RequestParser(uint32_t max_header_bytes) {
  header_limit(max_header_bytes);
  // The server enforces the body limit itself, so that a request with an oversized
  // Content-Length still yields its head.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  Fields& into = header_done_ ? trailers_ : headers_;
  into.Add(std::string_view(name.data(), name.size()),
           std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Reserve for a declared length, but never trust it for more than a modest amount.
  constexpr std::uint64_t kMaxReserve = 1 << 20;
  if (length) body_.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
}

size_t RequestParser::on_body_impl(string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace ciconfig::http
