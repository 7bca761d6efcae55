#include "httpsig/content_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {
namespace {

struct Algorithm {
  const char* member;
  const EVP_MD* (*md)();
};

constexpr Algorithm kAlgorithms[] = {{"sha-256", EVP_sha256}, {"sha-512", EVP_sha512}};

Error CheckMember(const sf::Member& member, const Algorithm& algorithm, std::string_view body) {
  const auto* item = std::get_if<sf::Item>(&member);
  const auto* digest = item == nullptr ? nullptr : std::get_if<sf::ByteSequence>(&item->value);
  if (digest == nullptr) {
    return Error(std::string("content digest ") + algorithm.member + " is not a byte sequence");
  }
  unsigned char actual[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(body.data(), body.size(), actual, &size, algorithm.md(), nullptr) != 1) {
    return Error(std::string("cannot compute ") + algorithm.member + " of the body");
  }
  // The digest length is public; only the bytes are compared in constant time.
  if (digest->bytes.size() != size || CRYPTO_memcmp(digest->bytes.data(), actual, size) != 0) {
    return Error(std::string("content digest ") + algorithm.member + " does not match the body");
  }
  return {};
}

}  // namespace

Error CheckContentDigest(const http::Fields& headers, std::string_view body) {
  const std::vector<std::string_view> lines = headers.Values("Content-Digest");
  if (lines.empty()) return Error("header content-digest not found");
  Result<sf::Dictionary> dict = sf::ParseDictionary(lines);
  if (!dict.ok()) {
    return Error("cannot parse dictionary for content-digest: " + dict.error().message());
  }
  bool checked = false;
  for (const Algorithm& algorithm : kAlgorithms) {
    const sf::Member* member = sf::Find(dict.value(), algorithm.member);
    if (member == nullptr) continue;
    if (Error e = CheckMember(*member, algorithm, body)) return e;
    checked = true;
  }
  if (!checked) return Error("content digest holds neither sha-256 nor sha-512");
  return {};
}

}  // namespace ciconfig::httpsig
