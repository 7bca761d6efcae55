// The configuration request decoder on bodies shaped like the CI server's: without received
// items, with three and ten of 2 KB only checked (replace and fallback), kept whole, and kept
// for a merged reply (merge), where items in the reply's form stand as they came; and the
// writer that puts an item kept whole back into a merged reply. Next to them the general
// parser, which reads what the scanner declines, on the same bodies, and what reading the same
// bytes costs at the least: one pass that finds every quotation mark (memchr), and the SHA-256
// of the body that the digest check computes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "endpoint/request_json.h"
#include "endpoint/request_parse.h"
#include "woodpecker_request.h"

namespace {

namespace endpoint = ciconfig::endpoint;

std::string Body(int items) {
  return ciconfig::bench::WoodpeckerBody("acme", "billing-api", "push",
                                         ciconfig::bench::RepositoryItems(items, 2048));
}

template <auto decode>
void Decode(benchmark::State& state, endpoint::ReceivedItems received) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = decode(body, received);
    if (!decoded.ok()) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_DecodeCheckingItems(benchmark::State& state) {
  Decode<endpoint::DecodeWoodpeckerRequest>(state, endpoint::ReceivedItems::kCheckOnly);
}
void BM_DecodeKeepingItems(benchmark::State& state) {
  Decode<endpoint::DecodeWoodpeckerRequest>(state, endpoint::ReceivedItems::kKeep);
}
// Kept for a merged reply: the CI server's items are in the reply's form already, so their
// names are decoded and their texts checked and kept as they stand.
void BM_DecodeKeepingItemsForReply(benchmark::State& state) {
  Decode<endpoint::DecodeWoodpeckerRequest>(state, endpoint::ReceivedItems::kKeepEncoded);
}
void BM_ParseCheckingItems(benchmark::State& state) {
  Decode<endpoint::ParseWoodpeckerRequest>(state, endpoint::ReceivedItems::kCheckOnly);
}
void BM_ParseKeepingItems(benchmark::State& state) {
  Decode<endpoint::ParseWoodpeckerRequest>(state, endpoint::ReceivedItems::kKeep);
}
BENCHMARK(BM_DecodeCheckingItems)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_DecodeKeepingItems)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_DecodeKeepingItemsForReply)->Arg(3)->Arg(10);
BENCHMARK(BM_ParseCheckingItems)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_ParseKeepingItems)->Arg(0)->Arg(3)->Arg(10);

// A received item of 2 KB written into the reply, as the merge mode does for each.
void BM_EncodeItem(benchmark::State& state) {
  const ciconfig::endpoint::ConfigItem item{".woodpecker/build.yaml",
                                            ciconfig::bench::RepositoryWorkflow(2048)};
  std::string out;
  for (auto _ : state) {
    out.clear();
    ciconfig::endpoint::AppendConfigItem(out, item);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item.Data.size()));
}
BENCHMARK(BM_EncodeItem);

// Every quotation mark of the body found with memchr: a lower bound for any reader.
void BM_FindQuotes(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t quotes = 0;
    for (const char* p = body.data();
         (p = static_cast<const char*>(std::memchr(p, '"', body.data() + body.size() - p))) !=
         nullptr;
         ++p) {
      ++quotes;
    }
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindQuotes)->Arg(0)->Arg(3)->Arg(10);

// The digest the signature check computes over the same body.
void BM_Sha256(benchmark::State& state) {
  const std::string body = Body(static_cast<int>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sha256)->Arg(0)->Arg(3)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
