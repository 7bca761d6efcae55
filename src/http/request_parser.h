// The server's HTTP/1.1 request parser: Beast's parser feeding a Request. Header fields and
// trailer fields are kept apart and in the order received, with their names as received. The
// body's buffer grows only as far as its reservation covers: a chunk that would take it
// further stops the parse (error::body_limit, with over_budget() set). A section of more than
// kMaxFieldLines fields stops it as a head over its size limit does (error::header_limit).
// One parser per request, used by the one connection task that reads it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/request_budget.h"

namespace ciconfig::http {

// The most field lines that the header section, and the trailer section, may each hold. Real
// clients send a few dozen (the CI server about ten) and established servers take a hundred or
// a few thousand; each line costs a record of its own, and a head of 1 MiB could otherwise
// carry a quarter of a million of them, some 10 ms of parsing before any check.
inline constexpr size_t kMaxFieldLines = 10000;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `reservation` covers the body's buffer and must outlive the parser.
  RequestParser(uint32_t max_header_bytes, Reservation& reservation);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int http_version() const { return version_; }
  Fields& headers() { return headers_; }
  Fields& trailers() { return trailers_; }
  std::string& body() { return body_; }
  // The body needed more than its reservation could cover.
  bool over_budget() const { return over_budget_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(string_view bytes, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 0;
  bool header_done_ = false;
  Fields headers_;
  Fields trailers_;
  std::string body_;
  Reservation& reservation_;
  bool over_budget_ = false;
};

// How much of a request the first bytes that a connection sent hold.
struct FirstBytes {
  // The whole head.
  bool head = false;
  // Enough for the server to answer without waiting for more: the whole request; a head that
  // expects 100-continue (its client waits for the server); one whose declared body is over
  // the body limit, which is not read; or one the parser refuses.
  bool answerable = false;
};
FirstBytes WhatArrived(std::string_view bytes, uint32_t max_header_bytes, uint64_t max_body_bytes);

}  // namespace ciconfig::http
