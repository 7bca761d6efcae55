// What a request head of up to 1 MiB (the head limit) costs before the signature check: the
// HTTP parser filling the request's fields, fed the head at once, in the 16 KiB reads of the
// server or in pieces of 1 KiB as a slow client sends them (read_bytes 0, 16384, 1024), then the
// checks of the head (target split and decoded, path cleaned, the fields that the server and the
// check look up). Each shape should cost well under the few milliseconds that a request may hold an
// event loop. A head of more fields than the parser takes is refused once the field past the
// bound has been read; its cost is that of the fields before it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>

#include "http/request_budget.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/target.h"

namespace {

using ciconfig::http::RequestParser;

constexpr size_t kHeadBytes = 1024 * 1024;
// As the server configures its parser and reads from a connection.
constexpr uint32_t kMaxHeaderBytes = 1048576 + 4096;
constexpr size_t kReadChunk = 16 * 1024;
// The body's reservation, which a head without a body never draws on.
constexpr uint64_t kBudgetBytes = 64 << 20;
constexpr uint64_t kFreeBytes = 64 << 10;

enum Shape {
  kFieldsAtTheBound,
  kTinyFieldsAtTheBound,
  kTinyFieldsPastTheBound,
  kOneLongField,
  kEscapedPath,
  kDotSegments,
  kEscapedQuery,
};

// `piece` repeated until the text holds `bytes`.
std::string Repeated(size_t bytes, const std::string& piece) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// A head of one shape: as many short fields as the parser takes ("x1234: 1", 95 KB); as many
// fields of five bytes each (49 KB); 1 MiB of such fields, past the bound; one field of 1 MiB;
// a path of escapes; a path of "x/.." segments; a query of escapes (these four of 1 MiB).
std::string Head(int shape) {
  // Host and Content-Length are fields too.
  const size_t field_count = ciconfig::http::kMaxFieldLines - 2;
  std::string target = "/ciconfig";
  std::string fields;
  switch (shape) {
    case kFieldsAtTheBound:
      for (size_t i = 0; i < field_count; ++i) fields += "x" + std::to_string(i) + ": 1\r\n";
      break;
    case kTinyFieldsAtTheBound:
      fields = Repeated(field_count * 5, "a:1\r\n");
      break;
    case kTinyFieldsPastTheBound:
      fields = Repeated(kHeadBytes - 100, "a:1\r\n");
      break;
    case kOneLongField:
      fields = "X-Long: " + std::string(kHeadBytes - 100, 'a') + "\r\n";
      break;
    case kEscapedPath:
      target = "/" + Repeated(kHeadBytes - 100, "%41");
      break;
    case kDotSegments:
      target = "/" + Repeated(kHeadBytes - 100, "x/../") + "ciconfig";
      break;
    default:
      target = "/ciconfig?" + Repeated(kHeadBytes - 100, "%41=%42&");
      break;
  }
  return "POST " + target + " HTTP/1.1\r\nHost: ciconfig.example:5000\r\n" + fields +
         "Content-Length: 2\r\n\r\n";
}

// Feeds `head` to a parser in pieces of at most `chunk` bytes, as the bytes arrive, keeping
// what the parser leaves unread, until the head is read or refused; the parser's error, if
// any.
boost::beast::error_code ReadHead(RequestParser& parser, const std::string& head, size_t chunk) {
  parser.eager(false);
  size_t start = 0;  // the first byte not yet consumed
  size_t end = 0;    // the end of the bytes received so far
  boost::beast::error_code ec;
  while (!parser.is_header_done()) {
    if (start == end || ec == boost::beast::http::error::need_more) {
      if (end == head.size()) return boost::beast::http::error::partial_message;
      end = std::min(head.size(), end + chunk);
      ec = {};
    }
    start += parser.put(boost::asio::buffer(head.data() + start, end - start), ec);
    if (ec && ec != boost::beast::http::error::need_more) return ec;
  }
  return {};
}

// Whether the head of `shape` is one that the parser refuses for its fields.
bool Refused(int shape) { return shape == kTinyFieldsPastTheBound; }

void BM_ParseHead(benchmark::State& state) {
  const std::string head = Head(static_cast<int>(state.range(0)));
  const size_t chunk = state.range(1) == 0 ? head.size() : static_cast<size_t>(state.range(1));
  size_t fields = 0;
  ciconfig::http::RequestBudget budget(kBudgetBytes);
  std::atomic<uint64_t> held{0};
  const boost::beast::error_code expected = Refused(static_cast<int>(state.range(0)))
                                                ? boost::beast::http::error::header_limit
                                                : boost::beast::error_code();
  for (auto _ : state) {
    ciconfig::http::Reservation reservation(budget, kFreeBytes, held);
    RequestParser parser(kMaxHeaderBytes, reservation);
    if (ReadHead(parser, head, chunk) != expected) {
      state.SkipWithError(expected ? "the head is not refused" : "the head does not parse");
      break;
    }
    fields = parser.headers().lines().size();
    benchmark::DoNotOptimize(parser);
  }
  state.SetLabel(expected ? "refused" : "");
  state.counters["fields"] = static_cast<double>(fields);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_ParseHead)
    ->ArgNames({"shape", "read_bytes"})
    ->ArgsProduct({benchmark::CreateDenseRange(kFieldsAtTheBound, kEscapedQuery, 1),
                   {0, static_cast<int64_t>(kReadChunk), 1024}})
    ->Unit(benchmark::kMillisecond);

// The server's and the route's work on a parsed head: the target split and its path
// decoded, the path cleaned, and the fields looked up by the server (Host,
// Transfer-Encoding, Expect) and by the check of the signature (its two fields, and
// Content-Digest).
void BM_CheckHead(benchmark::State& state) {
  const std::string head = Head(static_cast<int>(state.range(0)));
  ciconfig::http::RequestBudget budget(kBudgetBytes);
  std::atomic<uint64_t> held{0};
  ciconfig::http::Reservation reservation(budget, kFreeBytes, held);
  RequestParser parser(kMaxHeaderBytes, reservation);
  if (ReadHead(parser, head, head.size())) {
    state.SkipWithError("the head does not parse");
    return;
  }
  const ciconfig::http::Fields& fields = parser.headers();
  for (auto _ : state) {
    auto target = ciconfig::http::ParseTarget(parser.method(), parser.target());
    if (!target.ok()) {
      state.SkipWithError(target.error().message().c_str());
      break;
    }
    const std::string cleaned = ciconfig::http::CleanPath(target.value().path);
    size_t found = fields.Values("Host").size() + fields.Has("Transfer-Encoding") +
                   fields.Get("Expect").size() + fields.Values("Signature-Input").size() +
                   fields.Values("Signature").size() + fields.Values("Content-Digest").size();
    benchmark::DoNotOptimize(cleaned);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CheckHead)
    ->ArgName("shape")
    ->Arg(kFieldsAtTheBound)
    ->Arg(kTinyFieldsAtTheBound)
    ->DenseRange(kOneLongField, kEscapedQuery)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
