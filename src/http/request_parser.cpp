#include "http/request_parser.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace ciconfig::http {

RequestParser::RequestParser(uint32_t max_header_bytes, Reservation& reservation)
    : reservation_(reservation) {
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
                                  error_code& ec) {
  Fields& into = header_done_ ? trailers_ : headers_;
  if (into.lines().size() == kMaxFieldLines) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  into.Add(std::string_view(name.data(), name.size()),
           std::string_view(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A declared length is trusted as far as the reservation covers it (the server reserves a
  // known length before reading the body); the buffer then never moves.
  if (length) body_.reserve(static_cast<size_t>(std::min(*length, reservation_.covered())));
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  const uint64_t needed = body_.size() + size;
  if (needed <= body_.capacity()) return;
  // The buffer grows as the string would grow it on its own (at least doubling), but only
  // once the reservation covers the new size, so that what is reserved is what is held.
  const uint64_t grown = std::max<uint64_t>(needed, 2 * uint64_t{body_.capacity()});
  if (!reservation_.Cover(grown)) {
    over_budget_ = true;
    ec = boost::beast::http::error::body_limit;
    return;
  }
  body_.reserve(static_cast<size_t>(grown));
}

size_t RequestParser::on_body_impl(string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

FirstBytes WhatArrived(std::string_view bytes, uint32_t max_header_bytes, uint64_t max_body_bytes) {
  namespace bhttp = boost::beast::http;
  // A body is held only as far as the bytes reach, so the parser never takes more than they do.
  RequestBudget no_budget(0);
  std::atomic<uint64_t> held{0};
  Reservation body(no_budget, bytes.size(), held);
  RequestParser parser(max_header_bytes, body);
  parser.eager(true);
  boost::beast::error_code ec;
  FirstBytes arrived;
  while (!parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more || parser.over_budget()) break;
    if (ec) {
      arrived.answerable = true;
      return arrived;
    }
    if (parser.is_header_done()) {
      arrived.head = true;
      const boost::optional<uint64_t> length = parser.content_length();
      if ((length && *length > max_body_bytes) ||
          HasToken(parser.headers().Get("Expect"), "100-continue")) {
        arrived.answerable = true;
        return arrived;
      }
    }
    if (used == 0) break;
  }
  arrived.head = parser.is_header_done();
  arrived.answerable = parser.is_done();
  return arrived;
}

}  // namespace ciconfig::http
