#include "signer.h"

#include <sodium.h>

#include <stdexcept>

namespace ciconfig::testing {

std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

std::string HmacSha256Hex(const std::string& secret, const std::string& body) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return hex;
}

std::string ContentDigestSha256(const std::string& body) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return "sha-256=:" + Base64(digest) + ":";
}

Signer::Signer() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

std::string Signer::PublicKeyPem() const {
  // SubjectPublicKeyInfo for Ed25519: a fixed 12-byte DER prefix, then the raw key.
  static const unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                          0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  der.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  return "-----BEGIN PUBLIC KEY-----\n" + Base64(der) + "\n-----END PUBLIC KEY-----\n";
}

std::string Signer::SignBase64(const std::string& message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_.data());
  return Base64(sig);
}

std::vector<std::pair<std::string, std::string>> Signer::Headers(const std::string& target,
                                                                 const std::string& body,
                                                                 std::time_t created) const {
  const std::string digest = ContentDigestSha256(body);
  const std::string params =
      "(\"@request-target\" \"content-digest\");created=" + std::to_string(created) +
      ";keyid=\"test-key\";alg=\"ed25519\"";
  const std::string base = "\"@request-target\": " + target + "\n\"content-digest\": " + digest +
                           "\n\"@signature-params\": " + params;
  return {
      {"Content-Type", "application/json"},
      {"Content-Digest", digest},
      {"Signature-Input", "woodpecker-ci-extensions=" + params},
      {"Signature", "woodpecker-ci-extensions=:" + SignBase64(base) + ":"},
  };
}

}  // namespace ciconfig::testing
