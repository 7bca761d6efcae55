/*
 * Verifies a received body against the SHA-256 and SHA-512 digests listed in a header field.
 * CheckContentDigest parses the field into a dictionary, then walks the algorithm table and hands
 * each member it finds to CheckMember, which hashes the body through Digest and compares. The
 * first failing member ends the check, and success needs at least one member compared. Every
 * failure, from a missing field to an OpenSSL error, comes back as a digest mismatch; an empty
 * Error means success.
 */
#include "httpsig/content_digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {
namespace {

Error Mismatch(std::string text) { return Error(Error::Code::kDigestMismatch, std::move(text)); }

struct Algorithm {
  const char* member;
  const char* openssl_name;
};

constexpr Algorithm kAlgorithms[] = {{"sha-256", "SHA2-256"}, {"sha-512", "SHA2-512"}};

// Digest implementations are looked up once per process and contexts once per thread:
// OpenSSL's per-call lookup and allocation would cost more than hashing a small body.
const EVP_MD* Implementation(const Algorithm& algorithm) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, kAlgorithms[0].openssl_name, nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, kAlgorithms[1].openssl_name, nullptr);
  // The algorithm is recognised by its address, so callers must pass an element of kAlgorithms
  // itself; a copy of the first entry would select SHA-512.
  return &algorithm == &kAlgorithms[0] ? sha256 : sha512;
}

bool Digest(const Algorithm& algorithm, std::string_view body, unsigned char* out,
            unsigned int* size) {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Implementation(algorithm);
  // Initialising resets the thread's context, so state left by an earlier or failed digest does
  // not leak into this one. A failed fetch or allocation shows up here as null and gives false.
  return md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), body.data(), body.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, size) == 1;
}

Error CheckMember(const sf::Member& member, const Algorithm& algorithm, std::string_view body) {
  // An inner list, or an item of another type, ends up as a null `digest`.
  const auto* item = std::get_if<sf::Item>(&member);
  const auto* digest = item == nullptr ? nullptr : std::get_if<sf::ByteSequence>(&item->value);
  if (digest == nullptr) {
    return Mismatch(std::string("content digest ") + algorithm.member + " is not a byte sequence");
  }
  unsigned char actual[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!Digest(algorithm, body, actual, &size)) {
    // OpenSSL queues its errors per thread; left there, they could be taken for the failure of a
    // later, unrelated call.
    ERR_clear_error();
    return Mismatch(std::string("cannot compute ") + algorithm.member + " of the body");
  }
  // The digest length is public; only the bytes are compared in constant time.
  if (digest->bytes.size() != size || CRYPTO_memcmp(digest->bytes.data(), actual, size) != 0) {
    // The length is tested first, so the comparison never reads past the end of a shorter received
    // value.
    return Mismatch(std::string("content digest ") + algorithm.member + " does not match the body");
  }
  return {};
}

}  // namespace

Error CheckContentDigest(const http::Fields& headers, std::string_view body) {
  const std::vector<std::string_view> lines = headers.Values("Content-Digest");
  if (lines.empty()) return Mismatch("header content-digest not found");
  // Only the members compared are built.
  static const sf::MemberKeys compared = {kAlgorithms[0].member, kAlgorithms[1].member};
  sf::ElementBudget budget;
  // Several field lines are read as one dictionary. Members outside `compared` are still checked
  // for syntax, so a malformed one fails the whole field.
  Result<sf::Dictionary> dict = sf::ParseDictionary(lines, compared, budget);
  if (!dict.ok()) {
    return Mismatch("cannot parse dictionary for content-digest: " + dict.error().message());
  }
  bool checked = false;
  for (const Algorithm& algorithm : kAlgorithms) {
    const sf::Member* member = dict.value().Find(algorithm.member);
    if (member == nullptr) continue;
    if (Error e = CheckMember(*member, algorithm, body)) return e;
    checked = true;
  }
  if (!checked) return Mismatch("content digest holds neither sha-256 nor sha-512");
  return {};
}

}  // namespace ciconfig::httpsig
