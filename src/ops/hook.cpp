#include "ops/hook.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "cilogger/logger.h"
#include "common/ascii.h"

namespace ciconfig::ops {
namespace {

using Digest = std::array<unsigned char, 32>;

constexpr std::string_view kBranchPrefix = "refs/heads/";
constexpr std::string_view kHubScheme = "sha256=";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

Digest HmacSha256(std::string_view secret, std::string_view body) {
  Digest mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(), &size);
  return mac;
}

Digest Sha256(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// 64 hex digits, either case, as 32 bytes; nullopt for anything else.
std::optional<Digest> DecodeHex(std::string_view hex) {
  Digest bytes{};
  if (hex.size() != bytes.size() * 2) return std::nullopt;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = ascii::HexValue(hex[2 * i]);
    const int low = ascii::HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

bool SameDigest(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HookCredentials Judge(bool authentic) {
  return authentic ? HookCredentials::kAuthentic : HookCredentials::kWrong;
}

http::Response TextReply(int status, std::string text) {
  http::Response response{status, {}, std::move(text)};
  response.fields.Set("Content-Type", kTextPlain);
  return response;
}

class PushHook {
 public:
  explicit PushHook(HookSettings settings) : s_(std::move(settings)) {}

  http::Response Serve(http::Request& request) const {
    const cilogger::Logger log = cilogger::Default();
    // A body cut at the limit cannot be checked against its signature.
    if (request.body_error) {
      log.Warn("push hook refused", "reason", "body too large");
      return Refuse(413, "413 request body too large\n");
    }
    if (const HookCredentials credentials = CheckHookCredentials(request, s_.secret);
        credentials != HookCredentials::kAuthentic) {
      log.Warn("push hook refused", "reason",
               credentials == HookCredentials::kMissing ? "no credentials" : "wrong credentials");
      return Refuse(401, "401 unauthorized\n");
    }

    const std::optional<std::string> pushed = PushedBranch(request.body);
    if (pushed && !s_.branch->Serves(*pushed)) {
      const std::string followed = s_.branch->Get();
      log.Info("push hook ignored", "branch", *pushed, "followed_branch", followed);
      Count(HookOutcome::kIgnored);
      return TextReply(202, "ignored: the mirror follows " + followed + "\n");
    }

    s_.refresh->Request(Trigger::kHook);
    Count(HookOutcome::kAccepted);
    const bool passed_on = request.headers.Has(kPassedOnHeader);
    log.Info("push hook accepted", "passed_on", passed_on);
    if (s_.relay && !passed_on) s_.relay->PassOn(request);
    return TextReply(202, "refresh cycle scheduled\n");
  }

 private:
  http::Response Refuse(int status, std::string text) const {
    Count(HookOutcome::kRefused);
    return TextReply(status, std::move(text));
  }

  void Count(HookOutcome outcome) const {
    if (s_.metrics) s_.metrics->CountHook(outcome);
  }

  const HookSettings s_;
};

}  // namespace

bool MirrorBranch::Serves(std::string_view branch) const {
  std::lock_guard lock(mu_);
  if (branch_.empty() || branch == branch_) return true;
  for (const std::string& ref : channel_refs_) {
    const std::string_view name = std::string_view(ref).starts_with(kBranchPrefix)
                                      ? std::string_view(ref).substr(kBranchPrefix.size())
                                      : std::string_view(ref);
    if (name == branch) return true;
  }
  return false;
}

HookCredentials CheckHookCredentials(const http::Request& request, std::string_view secret) {
  // One line of the field, or none: two lines of one credential are not guessed between.
  auto single = [&](std::string_view name) -> std::optional<std::string> {
    const std::vector<std::string_view> values = request.headers.Values(name);
    if (values.empty()) return std::nullopt;
    return values.size() == 1 ? std::string(values[0]) : std::string();
  };
  if (const std::optional<std::string> hub = single("X-Hub-Signature-256")) {
    return Judge(HubSignatureMatches(*hub, request.body, secret));
  }
  if (const std::optional<std::string> gitea = single("X-Gitea-Signature")) {
    const std::optional<Digest> sent = DecodeHex(*gitea);
    return Judge(sent && SameDigest(*sent, HmacSha256(secret, request.body)));
  }
  if (const std::optional<std::string> token = single("X-Gitlab-Token")) {
    // Digests of equal length, so that the comparison takes the same time for any token.
    return Judge(SameDigest(Sha256(*token), Sha256(secret)));
  }
  return HookCredentials::kMissing;
}

std::string HubSignature(std::string_view secret, std::string_view body) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string value(kHubScheme);
  for (const unsigned char byte : HmacSha256(secret, body)) {
    value += kHex[byte >> 4];
    value += kHex[byte & 0xf];
  }
  return value;
}

bool HubSignatureMatches(std::string_view value, std::string_view body, std::string_view secret) {
  const std::optional<Digest> sent =
      value.starts_with(kHubScheme) ? DecodeHex(value.substr(kHubScheme.size())) : std::nullopt;
  return sent && SameDigest(*sent, HmacSha256(secret, body));
}

std::optional<std::string> PushedBranch(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(body, ec);
  if (ec || !payload.is_object()) return std::nullopt;
  const boost::json::value* ref = payload.get_object().if_contains("ref");
  if (ref == nullptr || !ref->is_string()) return std::nullopt;
  const std::string_view name(ref->get_string().data(), ref->get_string().size());
  if (!name.starts_with(kBranchPrefix) || name.size() == kBranchPrefix.size()) return std::nullopt;
  return std::string(name.substr(kBranchPrefix.size()));
}

http::Handler MakePushHook(HookSettings settings) {
  auto hook = std::make_shared<const PushHook>(std::move(settings));
  return [hook](http::Request& request) { return hook->Serve(request); };
}

}  // namespace ciconfig::ops
