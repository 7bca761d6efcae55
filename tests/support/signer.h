// A request signer for tests and load tools: signs configuration requests the way the CI
// server does, building the signature base from literal text here, never from the service's
// own code.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace ciconfig::testing {

class Signer {
 public:
  // A fresh Ed25519 key pair.
  Signer();

  // The public key as a PEM SubjectPublicKeyInfo, as the CI server publishes it.
  std::string PublicKeyPem() const;
  const std::array<uint8_t, 32>& public_key() const { return public_key_; }

  // Ed25519 signature of `message`, base64 encoded.
  std::string SignBase64(const std::string& message) const;

  // Headers for POST `target` (path and query as sent) carrying `body`, covering
  // "@request-target" and "content-digest", created at `created`.
  std::vector<std::pair<std::string, std::string>> Headers(
      const std::string& target, const std::string& body,
      std::time_t created = std::time(nullptr)) const;

 private:
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 64> secret_key_{};
};

std::string Base64(const std::string& bytes);
// "sha-256=:<base64>:" for `body`.
std::string ContentDigestSha256(const std::string& body);
// The HMAC-SHA256 of `body` with `secret`, in lower-case hex, as git hosts sign push hooks.
std::string HmacSha256Hex(const std::string& secret, const std::string& body);

}  // namespace ciconfig::testing
