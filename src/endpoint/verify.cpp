#include "endpoint/verify.h"

#include <sodium.h>

#include <string>
#include <string_view>
#include <vector>

#include "httpsig/content_digest.h"
#include "httpsig/query.h"
#include "httpsig/signature_base.h"
#include "httpsig/structured_fields.h"

namespace ciconfig::endpoint {
namespace {

namespace sf = httpsig::sf;

using Code = Error::Code;

constexpr int64_t kFutureToleranceSeconds = 2;
constexpr int64_t kMaxAgeSeconds = 10;

// The signature and its covered components, as found in one of the field sections.
struct Signature {
  std::string bytes;
  sf::InnerList input;
};

// The label's member of the field `lower_name`. Only that member is built: the others, a
// thousand signatures of other labels perhaps, are checked and dropped.
Result<sf::Member*> FindMember(const std::vector<std::string_view>& lines,
                               std::string_view lower_name, sf::ElementBudget& budget,
                               sf::Dictionary& dict) {
  static const sf::MemberKeys label = {kSignatureLabel};
  Result<sf::Dictionary> parsed = sf::ParseDictionary(lines, label, budget);
  if (!parsed.ok()) {
    return Error(
        Code::kMalformedSignature,
        "cannot parse dictionary for " + std::string(lower_name) + ": " + parsed.error().message());
  }
  dict = std::move(parsed).value();
  sf::Member* member = dict.Find(kSignatureLabel);
  if (member == nullptr) {
    return Error(Code::kMalformedSignature, "cannot find member " + std::string(kSignatureLabel) +
                                                " of dictionary " + std::string(lower_name));
  }
  return member;
}

// The lines of the Signature-Input and Signature fields of `fields`, found in one pass: a
// head may hold a quarter of a million fields.
void SignatureLines(const http::Fields& fields, std::vector<std::string_view>& input_lines,
                    std::vector<std::string_view>& signature_lines) {
  input_lines.clear();
  signature_lines.clear();
  for (const http::Fields::Line& line : fields.lines()) {
    if (http::EqualFold(line.name, "Signature-Input")) {
      input_lines.push_back(line.value);
    } else if (http::EqualFold(line.name, "Signature")) {
      signature_lines.push_back(line.value);
    }
  }
}

// The signature travels in the header fields, or, when they lack it, in the trailer fields,
// which are complete only once the whole body has been read.
Result<Signature> LocateSignature(const http::Request& request, sf::ElementBudget& budget) {
  std::vector<std::string_view> input_lines;
  std::vector<std::string_view> signature_lines;
  SignatureLines(request.headers, input_lines, signature_lines);
  if (input_lines.empty() || signature_lines.empty()) {
    if (request.body_error) return request.body_error;
    SignatureLines(request.trailers, input_lines, signature_lines);
    if (input_lines.empty() || signature_lines.empty())
      return Error(Code::kMissingSignature, "header not found");
  }
  sf::Dictionary input_dict;
  Result<sf::Member*> input = FindMember(input_lines, "signature-input", budget, input_dict);
  if (!input.ok()) return input.error();
  sf::Dictionary signature_dict;
  Result<sf::Member*> signature = FindMember(signature_lines, "signature", budget, signature_dict);
  if (!signature.ok()) return signature.error();

  auto* signature_item = std::get_if<sf::Item>(signature.value());
  auto* bytes =
      signature_item == nullptr ? nullptr : std::get_if<sf::ByteSequence>(&signature_item->value);
  if (bytes == nullptr) return Error(Code::kMalformedSignature, "could not parse raw signature");
  auto* list = std::get_if<sf::InnerList>(input.value());
  if (list == nullptr) {
    return Error(Code::kMalformedSignature, "Signature-Input: signature " +
                                                std::string(kSignatureLabel) +
                                                " does not have an inner list");
  }
  return Signature{std::move(bytes->bytes), std::move(*list)};
}

bool CoversPlain(const sf::InnerList& input, std::string_view name) {
  for (const sf::Item& component : input.items) {
    const auto* text = std::get_if<std::string>(&component.value);
    if (text != nullptr && *text == name && component.params.empty()) return true;
  }
  return false;
}

// Seconds against nanoseconds, wide enough for any integer that a field can carry.
__int128 Nanoseconds(int64_t seconds) { return static_cast<__int128>(seconds) * 1'000'000'000; }

Error CheckTime(const sf::Parameters& params, std::chrono::system_clock::time_point now) {
  const __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const sf::BareItem* created = params.Find("created");
  if (created == nullptr) return Error(Code::kMalformedSignature, "missing \"created\" parameter");
  const auto* created_s = std::get_if<int64_t>(created);
  if (created_s == nullptr)
    return Error(Code::kMalformedSignature, "malformed \"created\" parameter");
  if (Nanoseconds(*created_s) > now_ns + Nanoseconds(kFutureToleranceSeconds)) {
    return Error(Code::kTimeWindow, "message appears to be too new, check for clock skew");
  }
  if (Nanoseconds(*created_s) + Nanoseconds(kMaxAgeSeconds) < now_ns) {
    return Error(Code::kTimeWindow, "message is too old, check for replay");
  }
  if (const sf::BareItem* expires = params.Find("expires")) {
    const auto* expires_s = std::get_if<int64_t>(expires);
    if (expires_s == nullptr)
      return Error(Code::kMalformedSignature, "malformed \"expires\" parameter");
    if (now_ns > Nanoseconds(*expires_s)) return Error(Code::kTimeWindow, "expired signature");
  }
  return {};
}

bool VerifyEd25519(const PublicKey& key, const std::string& signature, const std::string& base) {
  static const bool sodium_ready = sodium_init() >= 0;
  return sodium_ready && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(base.data()),
                                     base.size(), key.data()) == 0;
}

}  // namespace

Error Verify(const PublicKey& key, http::Request& request,
             std::chrono::system_clock::time_point now) {
  // The structured fields read before the signature is checked share one bound, so that a
  // request of many fields costs no more than one of the most a field may hold.
  sf::ElementBudget budget;
  Result<Signature> located = LocateSignature(request, budget);
  if (!located.ok()) return located.error();
  const Signature& signature = located.value();

  // Components taken from the trailers need the whole body read first.
  for (const sf::Item& component : signature.input.items) {
    if (httpsig::HasFlag(component, "tr") && request.body_error) {
      return request.body_error.WithPrefix("cannot duplicate message body: ");
    }
  }

  // Only checked here: the pairs are read when a covered "@query-param" needs them.
  if (request.has_query && !httpsig::IsWellFormedQuery(request.raw_query)) {
    return Error(Code::kMalformedSignature, "cannot parse query: " + request.raw_query);
  }

  if (!CoversPlain(signature.input, "@request-target") ||
      !CoversPlain(signature.input, "content-digest")) {
    return Error(Code::kUncoveredComponents, "actual signature does not cover all required fields");
  }

  for (const sf::Item& component : signature.input.items) {
    if (Error e = httpsig::CheckComponent(component)) return e;
  }

  if (Error e = CheckTime(signature.input.params, now)) return e;

  Result<std::string> base = httpsig::SignatureBase(request, signature.input, budget);
  if (!base.ok()) return base.error();

  if (!VerifyEd25519(key, signature.bytes, base.value())) {
    return Error(Code::kBadSignature, "signature verification failed");
  }

  // The signature covers the Content-Digest value; the digest ties that value to the body.
  if (request.body_error) return request.body_error;
  return httpsig::CheckContentDigest(request.headers, request.body);
}

}  // namespace ciconfig::endpoint
