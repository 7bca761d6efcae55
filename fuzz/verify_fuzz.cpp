// Request verification on whole fuzzed requests. The input is a small text form of a request:
//   METHOD TARGET\n
//   Name: value\n        (a header field line; "~Name: value" puts it in the trailers)
//   ...\n
//   \n
//   body
// endpoint::Verify runs with a fixed key and clock, and the signature base is built for every
// inner list of Signature-Input; neither may crash, and a base built must end with the
// "@signature-params" line that serialises that inner list.
#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "endpoint/pubkey.h"
#include "endpoint/verify.h"
#include "http/message.h"
#include "http/target.h"
#include "httpsig/query.h"
#include "httpsig/signature_base.h"
#include "httpsig/structured_fields.h"
#include "quiet_logger.h"

namespace sf = ciconfig::httpsig::sf;
using ciconfig::fuzz::Check;

namespace {

// The key whose secret half signed the seed corpus (see fuzz/README.md): Ed25519 from the
// 32-byte seed "ciconfig fuzz signing key seed!!".
ciconfig::endpoint::PublicKey key;
// The seed corpus's signatures were created at 1700000000.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'001));

std::string_view NextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

ciconfig::http::Request Build(std::string_view input) {
  ciconfig::http::Request request;
  std::string_view rest = input;
  const std::string_view start = NextLine(rest);
  const size_t space = start.find(' ');
  request.method = std::string(start.substr(0, space));
  request.target = space == std::string_view::npos ? "" : std::string(start.substr(space + 1));
  const auto target = ciconfig::http::ParseTarget(request.method, request.target);
  if (target.ok()) {
    request.raw_path = target.value().raw_path;
    request.path = target.value().path;
    request.raw_query = target.value().raw_query;
    request.has_query = target.value().has_query;
  } else {
    request.raw_path = request.path = request.target;
  }
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.empty()) break;
    ciconfig::http::Fields* fields = &request.headers;
    if (line[0] == '~') {
      fields = &request.trailers;
      line.remove_prefix(1);
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    fields->Add(line.substr(0, colon), value);
  }
  request.body = std::string(rest);
  return request;
}

void CheckBases(const ciconfig::http::Request& request) {
  const auto dict = sf::ParseDictionary(request.headers.Values("Signature-Input"));
  if (!dict.ok()) return;
  if (!ciconfig::httpsig::IsWellFormedQuery(request.raw_query)) return;
  for (const auto& [label, member] : dict.value()) {
    const auto* input = std::get_if<sf::InnerList>(&member);
    if (input == nullptr) continue;
    for (const sf::Item& component : input->items) {
      if (ciconfig::httpsig::CheckComponent(component)) continue;
      (void)ciconfig::httpsig::ComponentValues(request, component);
    }
    const auto base = ciconfig::httpsig::SignatureBase(request, *input);
    if (!base.ok()) continue;
    const auto params = sf::Serialize(*input);
    Check(params.ok(), "a parsed inner list serialises");
    const std::string last = "\"@signature-params\": " + params.value();
    const std::string& text = base.value();
    Check(text.size() >= last.size() &&
              text.compare(text.size() - last.size(), last.size(), last) == 0,
          "the base ends with the @signature-params line", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(sodium_init() >= 0, "libsodium starts");
  static const char kSeed[] = "ciconfig fuzz signing key seed!!";
  static_assert(sizeof kSeed - 1 == crypto_sign_SEEDBYTES);
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.data(), secret, reinterpret_cast<const unsigned char*>(kSeed));
  ciconfig::fuzz::SilenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ciconfig::http::Request request =
      Build(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckBases(request);
  (void)ciconfig::endpoint::Verify(key, request, kNow);
  return 0;
}
