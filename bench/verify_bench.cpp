// The cost of verifying one configuration request (8 KB JSON body, sha-256 digest) next to
// the bare Ed25519 verification it contains. Verify should cost at most 1.15 times as much.
//
// Next to it, the heads of 1 MiB (the head limit) that cost the most before a signature is
// checked: structured fields of each shape, and signature bases that look up many fields,
// dictionary members or query parameters. Each should cost a few milliseconds at most, as the
// server runs them on its event loops.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "httpsig/query.h"
#include "httpsig/signature_base.h"
#include "httpsig/structured_fields.h"
#include "serve/verify.h"
#include "signer.h"

namespace {

using ciconfig::testing::Signer;

constexpr int64_t kCreated = 1'700'000'000;

// A configuration request of the CI server with a long commit message and a list of
// changed files, padded to 8 KB.
std::string RequestBody() {
  std::string files;
  for (int i = 0; files.size() < 6000; ++i) {
    if (i > 0) files += ",";
    files +=
        "\"services/component-" + std::to_string(i) + "/src/handler_" + std::to_string(i) + ".go\"";
  }
  std::string body =
      R"({"repo":{"id":42,"forge_remote_id":"1042","owner":"platform","name":"ciconfig-demo",)"
      R"("full_name":"platform/ciconfig-demo","clone_url":"https://git.example.com/platform/)"
      R"(ciconfig-demo.git","default_branch":"main","private":true,"trusted":false},)"
      R"("pipeline":{"number":1377,"event":"push","branch":"main","commit":)"
      R"("9f1c2e7d4b8a6f3e2d1c0b9a8f7e6d5c4b3a2910","ref":"refs/heads/main",)"
      R"("author":"ci-bot","author_email":"ci@example.com","message":"Update dependencies)"
      R"( and regenerate the lock file","changed_files":[)" +
      files + R"(]},"netrc":{"machine":"git.example.com","login":"ci","password":"x"}})";
  body.resize(8192, ' ');
  return body;
}

struct Fixture {
  Signer signer;
  ciconfig::http::Request request;
  std::string base;
  std::string signature;

  Fixture() {
    request.method = "POST";
    request.target = request.raw_path = request.path = "/ciconfig";
    request.body = RequestBody();
    const std::string digest = ciconfig::testing::ContentDigestSha256(request.body);
    const std::string input = R"(("@request-target" "content-digest");created=)" +
                              std::to_string(kCreated) + R"(;keyid="ci";alg="ed25519")";
    base = "\"@request-target\": /ciconfig\n\"content-digest\": " + digest +
           "\n\"@signature-params\": " + input;
    const std::string signature_b64 = signer.SignBase64(base);
    signature.resize(crypto_sign_BYTES);
    size_t size = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(signature.data()), signature.size(),
                      signature_b64.data(), signature_b64.size(), nullptr, &size, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    request.headers.Add("Host", "ciconfig.example:5000");
    request.headers.Add("User-Agent", "CI-Server");
    request.headers.Add("Content-Type", "application/json");
    request.headers.Add("Content-Length", std::to_string(request.body.size()));
    request.headers.Add("Content-Digest", digest);
    request.headers.Add("Signature-Input", "woodpecker-ci-extensions=" + input);
    request.headers.Add("Signature", "woodpecker-ci-extensions=:" + signature_b64 + ":");
    request.headers.Add("Accept-Encoding", "gzip");
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    const int rc =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.signature.data()),
                                    reinterpret_cast<const unsigned char*>(f.base.data()),
                                    f.base.size(), f.signer.public_key().data());
    if (rc != 0) state.SkipWithError("signature does not verify");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_BareEd25519Verify);

void BM_Verify(benchmark::State& state) {
  Fixture& f = Shared();
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kCreated + 1));
  for (auto _ : state) {
    const ciconfig::Error e = ciconfig::serve::Verify(f.signer.public_key(), f.request, now);
    if (e) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.request.body.size()));
}
BENCHMARK(BM_Verify);

constexpr size_t kHeadBytes = 1024 * 1024;

// A text of about `bytes` made of `piece(i)` for i = 0, 1, ... joined by `separator`.
template <typename Piece>
std::string Repeated(size_t bytes, std::string_view separator, Piece piece) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += separator;
    out += piece(i);
  }
  return out;
}

enum Shape { kMembers, kParameters, kItemParameters, kRepeatedKeys };

// A Signature-Input value of 1 MiB: many members; one member whose inner list has many
// parameters; an inner list of many items with 256 parameters each; one key over and over.
std::string SignatureInputOfShape(int shape) {
  const std::string label = "woodpecker-ci-extensions=";
  const std::string covered = R"(("@request-target" "content-digest"))";
  switch (shape) {
    case kMembers:
      return Repeated(kHeadBytes, ", ", [](int i) { return "s" + std::to_string(i); }) + ", " +
             label + covered + ";created=1";
    case kParameters:
      return label + covered + ";created=1;" +
             Repeated(kHeadBytes, ";", [](int i) { return "p" + std::to_string(i); });
    case kItemParameters: {
      std::string params;
      for (int i = 0; i < 256; ++i) params += ";p" + std::to_string(i);
      return label + "(" +
             Repeated(kHeadBytes, " ",
                      [&](int i) { return "\"c" + std::to_string(i) + "\"" + params; }) +
             ");created=1";
    }
    default:
      return Repeated(kHeadBytes, ", ", [&](int) { return label + covered + ";created=1"; });
  }
}

void BM_ParseSignatureInput(benchmark::State& state) {
  const std::string field = SignatureInputOfShape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto dict = ciconfig::httpsig::sf::ParseDictionary(field);
    if (!dict.ok()) state.SkipWithError(dict.error().message().c_str());
    benchmark::DoNotOptimize(dict);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(field.size()));
}
BENCHMARK(BM_ParseSignatureInput)
    ->ArgName("shape")
    ->Arg(kMembers)
    ->Arg(kParameters)
    ->Arg(kItemParameters)
    ->Arg(kRepeatedKeys)
    ->Unit(benchmark::kMillisecond);

enum BaseShape { kCoveredFields, kAuthority, kDictionaryMember, kQueryParam };

// A request whose head of about 1 MiB is half fields and half covered components.
struct HostileRequest {
  ciconfig::http::Request request;
  ciconfig::httpsig::sf::InnerList covered;
  std::vector<ciconfig::httpsig::QueryParam> query;
};

HostileRequest RequestOfShape(int shape) {
  HostileRequest h;
  ciconfig::http::Request& r = h.request;
  r.method = "POST";
  r.target = r.raw_path = r.path = "/ciconfig";
  const size_t half = kHeadBytes / 2;
  // 40,000 fields of 11 bytes each on the wire ("x12345: 1\r\n").
  auto add_fields = [&r] {
    for (int i = 0; i < 40000; ++i) r.headers.Add("x" + std::to_string(i), "1");
  };
  std::string components;
  switch (shape) {
    case kCoveredFields:
      // Every field covered once: 40,000 fields, 40,000 lookups.
      add_fields();
      for (size_t i = 0; i < r.headers.lines().size(); ++i) {
        components += (i > 0 ? " \"x" : "\"x") + std::to_string(i) + "\"";
      }
      break;
    case kAuthority:
      // Host after all other fields, looked up for each "@authority".
      add_fields();
      r.headers.Add("Host", "ciconfig.example:5000");
      components = Repeated(half, " ", [](int) { return "\"@authority\""; });
      break;
    case kDictionaryMember:
      // One small member of a large dictionary, selected over and over.
      r.headers.Add("X-Dict",
                    Repeated(half, ", ", [](int i) { return "m" + std::to_string(i) + "=1"; }));
      components = Repeated(
          half, " ", [](int i) { return "\"x-dict\";key=\"m" + std::to_string(i % 100) + "\""; });
      break;
    default:
      // One query parameter among many, selected over and over.
      r.has_query = true;
      r.raw_query = "a=1&" + Repeated(half, "&", [](int) { return "b"; });
      r.target += "?" + r.raw_query;
      components = Repeated(half, " ", [](int) { return "\"@query-param\";name=\"a\""; });
      break;
  }
  auto dict = ciconfig::httpsig::sf::ParseDictionary("s=(" + components + ");created=1");
  if (dict.ok()) {
    h.covered = std::get<ciconfig::httpsig::sf::InnerList>(*dict.value().Find("s"));
  }
  h.query = ciconfig::httpsig::ParseQuery(r.raw_query).value();
  return h;
}

void BM_SignatureBase(benchmark::State& state) {
  const HostileRequest h = RequestOfShape(static_cast<int>(state.range(0)));
  if (h.covered.items.empty()) state.SkipWithError("no covered components");
  size_t base_bytes = 0;
  for (auto _ : state) {
    auto base = ciconfig::httpsig::SignatureBase(h.request, h.covered, h.query);
    if (!base.ok()) {
      state.SkipWithError(base.error().message().c_str());
      break;
    }
    base_bytes = base.value().size();
    benchmark::DoNotOptimize(base);
  }
  state.counters["fields"] = static_cast<double>(h.request.headers.lines().size());
  state.counters["components"] = static_cast<double>(h.covered.items.size());
  state.counters["base_bytes"] = static_cast<double>(base_bytes);
}
BENCHMARK(BM_SignatureBase)
    ->ArgName("shape")
    ->Arg(kCoveredFields)
    ->Arg(kAuthority)
    ->Arg(kDictionaryMember)
    ->Arg(kQueryParam)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
