// The cost of verifying one configuration request (8 KB JSON body, sha-256 digest) next to
// the bare Ed25519 verification it contains. Verify should cost at most 1.15 times as much.
//
// Next to it, the heads of 1 MiB (the head limit) that cost the most before a signature is
// checked: structured fields of each shape, and signature bases that look up many fields,
// dictionary members or query parameters, or hash as much as the base may hold. Each should
// cost 5 ms at most, as the server runs them on its event loops.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/verify.h"
#include "http/request_parser.h"
#include "httpsig/query.h"
#include "httpsig/signature_base.h"
#include "httpsig/structured_fields.h"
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
    const ciconfig::Error e = ciconfig::endpoint::Verify(f.signer.public_key(), f.request, now);
    if (e) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.request.body.size()));
}
BENCHMARK(BM_Verify);

constexpr size_t kHeadBytes = 1024 * 1024;
constexpr size_t kHalfHead = kHeadBytes / 2;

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

// Heads of about 1 MiB built to cost the most before the signature check, each just within
// the bounds of structured fields, of the query, of the signature base and of the number of
// fields, or past them. The first make the Signature-Input field costly to read: 130,000
// members; one member with 130,000 parameters; an inner list of items with 256 parameters
// each; the label's member over and over (these four past the bounds); the label's member
// at the format's minimums (256 items of 256 parameters each, and 256 of its own), which is
// built whole; beside the label's, 1,023 members of 256 parameters each, the minimums all
// together; inner lists of 1,023 items filling the head (these two only checked, not built).
// The others make the signature base costly: as many fields as a head may carry, as many of
// them covered as an inner list holds; "@authority" covered over and over with Host after as
// many fields; one member of a large dictionary selected over and over; one query parameter
// among many selected over and over (these three past the bound of an inner list); a
// Signature-Input with 60 members of 1,023 parameters beside the label's, which covers a
// field of 500 KB until the base nears its limit; a field with as many parameters as the
// budget builds, covered with "sf" until the base nears its limit; a query of half a million
// pairs of which 1,000 are selected by name (past the query's bound); a query of 1 MiB of
// escapes, only checked but hashed as part of "@request-target"; 1,000 members of a
// dictionary selected one each; eleven fields that each hold as many parameters as the budget
// builds, all covered with "sf" (past the budget that the fields of a request share); as many
// fields of one letter as a head may carry, twelve letters covered, so that each field is looked up
// by its hash.
enum Shape {
  kMembers,
  kParameters,
  kItemParameters,
  kRepeatedLabel,
  kLabelAtMinimums,
  kMinimumsTogether,
  kCheckedItems,
  kCoveredFields,
  kAuthority,
  kDictionaryMember,
  kQueryParam,
  kFullBase,
  kStructuredFieldAtBounds,
  kQueryParamsByName,
  kLongQuery,
  kDictionaryMembersByKey,
  kCoveredDictionaries,
  kTinyFields,
};

// A signature that is well formed but made over another text, so that checking it takes the
// whole signature base through the hash.
std::string ForeignSignature() {
  static const std::string signature = Signer().SignBase64("another text");
  return signature;
}

// `count` members "m0" to "m<count - 1>", each with parameters "p0" to "p<params - 1>" and
// the value of `value(i)`.
template <typename Value>
std::string Members(int count, int params, Value value) {
  std::string parameters;
  for (int i = 0; i < params; ++i) parameters += ";p" + std::to_string(i);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "m" + std::to_string(i) + "=" + value(i) + parameters;
  }
  return out;
}

// The shortest distinct keys: "a" to "z", then "a0" to "z9", and so on.
std::string ShortKey(int i) {
  return std::string(1, static_cast<char>('a' + i % 26)) + (i < 26 ? "" : std::to_string(i / 26));
}

// 256 parameters with the shortest distinct keys: the format's minimum for one item or list.
std::string MinimumParameters() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += ";" + ShortKey(i);
  return out;
}

// The fields of a request besides those a shape adds: Host, Content-Digest, Signature-Input
// and Signature.
constexpr int kOwnFields = 4;

ciconfig::http::Request HostileRequest(int shape) {
  namespace sf = ciconfig::httpsig::sf;
  ciconfig::http::Request r;
  r.method = "POST";
  r.target = r.raw_path = r.path = "/ciconfig";
  r.body = "{}";
  const std::string label = "woodpecker-ci-extensions=";
  const std::string created = ";created=" + std::to_string(kCreated);
  const std::string required = R"("@request-target" "content-digest")";
  // As many fields as a head may carry beside the request's own, of 11 bytes or less each on
  // the wire ("x1234: 1\r\n").
  const int field_count = static_cast<int>(ciconfig::http::kMaxFieldLines) - kOwnFields;
  auto add_fields = [&r, field_count] {
    for (int i = 0; i < field_count; ++i) r.headers.Add("x" + std::to_string(i), "1");
  };
  auto set_query = [&r](std::string query) {
    r.has_query = true;
    r.raw_query = std::move(query);
    r.target += "?" + r.raw_query;
  };
  const int max_parameters = static_cast<int>(sf::kMaxParameters);
  std::string input;
  switch (shape) {
    case kMembers:
      input = Repeated(kHeadBytes, ", ", [](int i) { return "s" + std::to_string(i); }) + ", " +
              label + "(" + required + ")" + created;
      break;
    case kParameters:
      input = label + "(" + required + ")" + created + ";" +
              Repeated(kHeadBytes, ";", [](int i) { return "p" + std::to_string(i); });
      break;
    case kItemParameters: {
      std::string params;
      for (int i = 0; i < 256; ++i) params += ";p" + std::to_string(i);
      input = label + "(" + required + " " +
              Repeated(kHeadBytes, " ",
                       [&](int i) { return "\"c" + std::to_string(i) + "\"" + params; }) +
              ")" + created;
      break;
    }
    case kRepeatedLabel:
      input =
          Repeated(kHeadBytes, ", ", [&](int) { return label + "(" + required + ")" + created; });
      break;
    case kLabelAtMinimums:
      // 66,049 elements: the member, its 256 items, their parameters and its own. Items with
      // parameters are not the plain required components, so the check ends after the parse.
      input = label + "(";
      for (int i = 0; i < 256; ++i) {
        input += (i > 0 ? " \"" : "\"") + ShortKey(i) + "\"" + MinimumParameters();
      }
      input += ")" + created + MinimumParameters().substr(2);
      break;
    case kMinimumsTogether:
      input = label + "(" + required + ")" + created;
      for (int i = 1; i < 1024; ++i) input += ", " + ShortKey(i) + MinimumParameters();
      break;
    case kCheckedItems:
      input =
          Repeated(kHeadBytes - 100, ", ",
                   [](int i) {
                     return "m" + std::to_string(i) + "=(" +
                            Repeated(2 * sf::kMaxInnerListItems - 3, " ", [](int) { return "1"; }) +
                            ")";
                   }) +
          ", " + label + "(" + required + ")" + created;
      break;
    case kCoveredFields:
      add_fields();
      input = label + "(" + required;
      for (int k = 0; k < 1022; ++k)
        input += " \"x" + std::to_string(k * field_count / 1022) + "\"";
      input += ")" + created;
      break;
    case kAuthority:
      add_fields();
      input = label + "(" + required + " " +
              Repeated(kHalfHead, " ", [](int) { return "\"@authority\""; }) + ")" + created;
      break;
    case kDictionaryMember:
      r.headers.Add("X-Dict", Repeated(kHalfHead, ", ",
                                       [](int i) { return "m" + std::to_string(i) + "=1"; }));
      input =
          label + "(" + required + " " +
          Repeated(kHalfHead, " ",
                   [](int i) { return "\"x-dict\";key=\"m" + std::to_string(i % 100) + "\""; }) +
          ")" + created;
      break;
    case kQueryParam:
      set_query("a=1&" + Repeated(kHalfHead, "&", [](int) { return "b"; }));
      input = label + "(" + required + " " +
              Repeated(kHalfHead, " ", [](int) { return "\"@query-param\";name=\"a\""; }) + ")" +
              created;
      break;
    case kFullBase: {
      // A Signature-Input with 60 members of 1,023 parameters beside the label's, whose label
      // covers a field of 500 KB as often as the base's limit allows.
      const std::string field(500 * 1000, 'a');
      r.headers.Add("X-Big", field);
      input =
          Members(60, max_parameters - 1, [](int) { return "1"; }) + ", " + label + "(" + required;
      const size_t copies = ciconfig::httpsig::kMaxSignatureBaseBytes / (field.size() + 12);
      for (size_t i = 0; i < copies; ++i) input += " \"x-big\"";
      input += ")" + created;
      break;
    }
    case kStructuredFieldAtBounds: {
      // A field with as many parameters as the budget builds beside the Signature-Input's
      // label, covered with "sf" as often as the base's limit allows.
      const std::string dict =
          Members(static_cast<int>(sf::kMaxFieldElements - 64) / max_parameters, max_parameters - 1,
                  [](int) { return "1"; });
      r.headers.Add("X-Dict", dict);
      input = label + "(" + required;
      for (size_t i = 0; i < ciconfig::httpsig::kMaxSignatureBaseBytes / (dict.size() + 16); ++i) {
        input += " \"x-dict\";sf";
      }
      input += ")" + created;
      break;
    }
    case kQueryParamsByName: {
      std::string named = Repeated(9000, "&", [](int i) { return "a" + std::to_string(i); });
      set_query(named + "&" + Repeated(kHalfHead + kHalfHead / 2, "&", [](int) { return "b"; }));
      input = label + "(" + required;
      for (int i = 0; i < 1000; ++i)
        input += " \"@query-param\";name=\"a" + std::to_string(i) + "\"";
      input += ")" + created;
      break;
    }
    case kLongQuery:
      set_query(
          Repeated(kHeadBytes - 4096, "&", [](int i) { return "%41=%42" + std::to_string(i); }));
      input = label + "(" + required + ")" + created;
      break;
    case kTinyFields:
      for (int i = 0; i < field_count; ++i)
        r.headers.Add(std::string(1, static_cast<char>('a' + i % 26)), "1");
      input = label + "(" + required;
      for (char c = 'a'; c < 'a' + 12; ++c) input += std::string(" \"") + c + "\"";
      input += ")" + created;
      break;
    case kCoveredDictionaries:
      input = label + "(" + required;
      for (int i = 0; i < 11; ++i) {
        const std::string name = "x-dict-" + std::to_string(i);
        r.headers.Add(name, Members(static_cast<int>(sf::kMaxFieldElements - 64) / max_parameters,
                                    max_parameters - 1, [](int) { return "1"; }));
        input += " \"" + name + "\";sf";
      }
      input += ")" + created;
      break;
    default:
      r.headers.Add("X-Dict", Members(1000, 0, [](int i) {
                      return "\"" + std::string(400, 'v') + std::to_string(i) + "\"";
                    }));
      input = label + "(" + required;
      for (int i = 0; i < 1000; ++i) input += " \"x-dict\";key=\"m" + std::to_string(i) + "\"";
      input += ")" + created;
      break;
  }
  r.headers.Add("Host", "ciconfig.example:5000");
  r.headers.Add("Content-Digest", ciconfig::testing::ContentDigestSha256(r.body));
  r.headers.Add("Signature-Input", input);
  r.headers.Add("Signature", label + ":" + ForeignSignature() + ":");
  return r;
}

// The Signature-Input of `request` read as the check reads it: the label's member built, the
// others only checked; or, with `whole`, every member built.
ciconfig::Result<ciconfig::httpsig::sf::Dictionary> ReadSignatureInput(
    const ciconfig::http::Request& request, bool whole) {
  namespace sf = ciconfig::httpsig::sf;
  const std::vector<std::string_view> lines = request.headers.Values("Signature-Input");
  sf::ElementBudget budget;
  if (whole) return sf::ParseDictionary(lines, budget);
  return sf::ParseDictionary(lines, sf::MemberKeys{ciconfig::endpoint::kSignatureLabel}, budget);
}

void BM_ParseSignatureInput(benchmark::State& state) {
  const ciconfig::http::Request request = HostileRequest(static_cast<int>(state.range(0)));
  const bool whole = state.range(1) != 0;
  const std::string field = request.headers.Get("Signature-Input");
  std::string refusal;
  for (auto _ : state) {
    auto dict = ReadSignatureInput(request, whole);
    refusal = dict.ok() ? "" : dict.error().message();
    benchmark::DoNotOptimize(dict);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(field.size()));
  state.SetLabel(refusal.substr(0, 60));
}
BENCHMARK(BM_ParseSignatureInput)
    ->ArgNames({"shape", "whole"})
    ->ArgsProduct({benchmark::CreateDenseRange(kMembers, kCheckedItems, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_SignatureBase(benchmark::State& state) {
  namespace sf = ciconfig::httpsig::sf;
  const ciconfig::http::Request request = HostileRequest(static_cast<int>(state.range(0)));
  const auto dict = ReadSignatureInput(request, false);
  if (!dict.ok()) {
    state.SkipWithError(("refused before any base: " + dict.error().message()).c_str());
    return;
  }
  const sf::InnerList covered =
      std::get<sf::InnerList>(*dict.value().Find(ciconfig::endpoint::kSignatureLabel));
  size_t base_bytes = 0;
  std::string refusal;
  for (auto _ : state) {
    auto base = ciconfig::httpsig::SignatureBase(request, covered);
    base_bytes = base.ok() ? base.value().size() : 0;
    refusal = base.ok() ? "" : base.error().message();
    benchmark::DoNotOptimize(base);
  }
  state.SetLabel(refusal.substr(0, 60));
  state.counters["fields"] = static_cast<double>(request.headers.lines().size());
  state.counters["components"] = static_cast<double>(covered.items.size());
  state.counters["base_bytes"] = static_cast<double>(base_bytes);
}
BENCHMARK(BM_SignatureBase)
    ->ArgName("shape")
    ->DenseRange(kCoveredFields, kTinyFields)
    ->Unit(benchmark::kMillisecond);

// The signature base alone of a request of `fields` fields "x0", "x1", ..., each covered. No
// such request reaches it through the server, whose heads carry at most kMaxFieldLines fields
// and whose inner lists hold at most 1,024 items; this is the function's own cost, linear in
// the fields covered.
void BM_SignatureBaseOfCoveredFields(benchmark::State& state) {
  namespace sf = ciconfig::httpsig::sf;
  ciconfig::http::Request request;
  request.method = "POST";
  request.target = request.raw_path = request.path = "/ciconfig";
  sf::InnerList covered;
  for (int64_t i = 0; i < state.range(0); ++i) {
    request.headers.Add("x" + std::to_string(i), "1");
    covered.items.push_back(sf::Item{"x" + std::to_string(i), {}});
  }
  covered.params.Set("created", int64_t{kCreated});
  size_t base_bytes = 0;
  for (auto _ : state) {
    auto base = ciconfig::httpsig::SignatureBase(request, covered);
    if (!base.ok()) {
      state.SkipWithError(base.error().message().c_str());
      break;
    }
    base_bytes = base.value().size();
    benchmark::DoNotOptimize(base);
  }
  state.counters["base_bytes"] = static_cast<double>(base_bytes);
}
BENCHMARK(BM_SignatureBaseOfCoveredFields)
    ->ArgName("fields")
    ->Arg(40000)
    ->Arg(static_cast<int64_t>(ciconfig::http::kMaxFieldLines))
    ->Unit(benchmark::kMillisecond);

// The whole check of each hostile head, as the server runs it: it ends in a refusal, at the
// signature or before it.
void BM_VerifyHostileHead(benchmark::State& state) {
  const Signer signer;
  ciconfig::http::Request request = HostileRequest(static_cast<int>(state.range(0)));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kCreated + 1));
  std::string refusal;
  for (auto _ : state) {
    const ciconfig::Error e = ciconfig::endpoint::Verify(signer.public_key(), request, now);
    if (!e) state.SkipWithError("a hostile head was accepted");
    refusal = e.message();
    benchmark::DoNotOptimize(e);
  }
  state.SetLabel(refusal.substr(0, 60));
}
BENCHMARK(BM_VerifyHostileHead)
    ->ArgName("shape")
    ->DenseRange(kMembers, kTinyFields)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
