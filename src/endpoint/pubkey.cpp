#include "endpoint/pubkey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "common/quote.h"
#include "http/client.h"

namespace ciconfig::endpoint {
namespace {

constexpr std::string_view kPemLabel = "PUBLIC KEY";
constexpr std::string_view kPemBegin = "-----BEGIN ";

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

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
  const std::string& body = reply.value().body;
  if (body.empty() || body == "User not authorized") {
    return Error("failed to get public key file");
  }
  // Only a key the CI server serves as such is taken: an error page, even one that carries a
  // key, is a failed fetch.
  if (reply.value().status != 200) {
    return Error("Failed to get public key file unexpected status code " +
                 std::to_string(reply.value().status));
  }
  return body;
}

Result<PublicKey> ParsePubKey(const std::string& body) {
  // One PEM block labelled PUBLIC KEY, with nothing but white space around it: anything else
  // is not the reply of the CI server's key endpoint.
  const std::string_view text = TrimWhiteSpace(body);
  if (text.find(kPemBegin) == std::string_view::npos) {
    return Error("failed to parse public key file");
  }
  if (!text.starts_with(kPemBegin)) {
    return Error("Failed to parse public key file text before the PEM block");
  }
  // OpenSSL reads the block's last line only when a line feed ends it.
  const std::string block = std::string(text) + "\n";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* der = nullptr;
  long der_size = 0;
  const int found = bio ? PEM_read_bio(bio.get(), &label, &headers, &der, &der_size) : 0;
  ERR_clear_error();
  const std::string label_text = label != nullptr ? label : "";
  const bool has_headers = headers != nullptr && *headers != '\0';
  OPENSSL_free(label);
  OPENSSL_free(headers);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  if (found != 1) return Error("failed to parse public key file");
  if (label_text != kPemLabel) {
    return Error("Failed to parse public key file PEM label " + Quote(label_text) + " is not " +
                 Quote(kPemLabel));
  }
  if (has_headers) return Error("Failed to parse public key file PEM headers in the block");
  if (BIO_ctrl_pending(bio.get()) != 0) {
    return Error("Failed to parse public key file text after the PEM block");
  }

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
