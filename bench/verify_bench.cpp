// The cost of verifying one configuration request (8 KB JSON body, sha-256 digest) next to
// the bare Ed25519 verification it contains. Verify should cost at most 1.15 times as much.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
