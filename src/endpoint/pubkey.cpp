#include "endpoint/pubkey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "http/client.h"

namespace ciconfig::endpoint {
namespace {

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "invalid DER";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

Result<std::string> FetchPubKey(const std::string& woodpecker_url, const KeyFetchLimits& limits) {
  http::ClientRequest request;
  request.url = woodpecker_url + "/api/signature/public-key";
  request.follow_redirects = true;
  request.use_environment = true;
  request.connect_timeout = limits.timeout;
  request.timeout = limits.timeout;
  request.max_reply_bytes = limits.max_body_bytes;
  Result<http::ClientReply> reply = http::Send(request);
  if (!reply.ok()) {
    const Error& e = reply.error();
    return e.WithPrefix(e.code() == Error::Code::kReplyCutShort ? "Failed to read public key file "
                                                                : "Failed to get public key file ");
  }
  // The status code is not looked at: a reply that is not a key fails to parse.
  const std::string& body = reply.value().body;
  if (body.empty() || body == "User not authorized") {
    return Error("failed to get public key file");
  }
  return body;
}

Result<PublicKey> ParsePubKey(const std::string& body) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(body.data(), static_cast<int>(body.size())), BIO_free);
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* der = nullptr;
  long der_size = 0;
  // The first PEM block, whatever its label.
  const int found = bio ? PEM_read_bio(bio.get(), &label, &headers, &der, &der_size) : 0;
  ERR_clear_error();
  OPENSSL_free(label);
  OPENSSL_free(headers);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  if (found != 1) return Error("failed to parse public key file");

  const unsigned char* cursor = der;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, der_size),
                                                          EVP_PKEY_free);
  if (!key) return Error("Failed to parse public key file " + OpenSslReason());
  if (cursor != der + der_size) {
    return Error("Failed to parse public key file trailing data after the key");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("failed to parse public key file");
  }
  PublicKey raw{};
  size_t raw_size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &raw_size) != 1 ||
      raw_size != raw.size()) {
    ERR_clear_error();
    return Error("failed to parse public key file");
  }
  return raw;
}

Result<PublicKey> GetPubKey(const std::string& woodpecker_url, const KeyFetchLimits& limits) {
  Result<std::string> body = FetchPubKey(woodpecker_url, limits);
  if (!body.ok()) return body.error();
  return ParsePubKey(body.value());
}

}  // namespace ciconfig::endpoint
