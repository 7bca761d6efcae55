/*
 * Gets the CI server's Ed25519 public key in two steps: an HTTP GET that returns the raw reply,
 * then a parse of its first PEM block down to the 32 key bytes. libcurl is opened at run time for
 * each fetch and called through a table of function pointers, so every handle it creates must be
 * released before the table's owner goes. Parsing uses OpenSSL alone and leaves the thread's error
 * queue empty when it fails. Failures come back as errors whose text tells the step.
 */
#include "serve/pubkey.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace ciconfig::serve {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;

// The HTTP client is needed for the one key fetch at start-up only. It is loaded for the fetch
// and unloaded after it, together with the TLS, LDAP and Kerberos libraries that it brings,
// so that their pages do not stay resident for the life of the service.
class CurlLibrary {
 public:
  static Result<std::unique_ptr<CurlLibrary>> Load() {
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, instead of at a
    // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
    // afterwards.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error(std::string("cannot load the HTTP client: ") + dlerror());
    std::unique_ptr<CurlLibrary> curl(new CurlLibrary(handle));
    // The chain stops at the first symbol that is not found, so the error names that one, for
    // example "no curl_url_strerror". Every pointer is bound before the first call through any of
    // them.
    const bool bound = curl->Bind("curl_global_init", curl->global_init) &&
                       curl->Bind("curl_global_cleanup", curl->global_cleanup) &&
                       curl->Bind("curl_easy_init", curl->easy_init) &&
                       curl->Bind("curl_easy_cleanup", curl->easy_cleanup) &&
                       curl->Bind("curl_easy_setopt", curl->easy_setopt) &&
                       curl->Bind("curl_easy_perform", curl->easy_perform) &&
                       curl->Bind("curl_easy_getinfo", curl->easy_getinfo) &&
                       curl->Bind("curl_easy_strerror", curl->easy_strerror) &&
                       curl->Bind("curl_url", curl->url) &&
                       curl->Bind("curl_url_set", curl->url_set) &&
                       curl->Bind("curl_url_cleanup", curl->url_cleanup) &&
                       curl->Bind("curl_url_strerror", curl->url_strerror);
    if (!bound) return Error("cannot load the HTTP client: " + curl->missing_);
    const CURLcode init = curl->global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) return Error(curl->easy_strerror(init));
    curl->initialized_ = true;
    return curl;
  }

  // Cleanup runs only after a successful global_init; after a failed Bind the pointer may still be
  // null. It must come before dlclose, which can unmap the code it points to.
  ~CurlLibrary() {
    if (initialized_) global_cleanup();
    dlclose(handle_);
  }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  // decltype takes the signatures from curl's header without evaluating the names, so the table
  // creates no link-time dependency on libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;

 private:
  explicit CurlLibrary(void* handle) : handle_(handle) {}

  template <typename Function>
  bool Bind(const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle_, name));
    if (function == nullptr) missing_ = std::string("no ") + name;
    return function != nullptr;
  }

  void* const handle_;
  bool initialized_ = false;
  std::string missing_;
};

// libcurl may deliver the body in several pieces, none of them null-terminated, hence the append
// by length. Returning anything but the full count would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The first non-empty value of the named environment variables.
const char* Environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// libcurl reads the proxy of an http URL from the lower-case http_proxy only; the upper-case
// HTTP_PROXY is honoured here as well, like HTTPS_PROXY and NO_PROXY, which libcurl reads
// itself in either case.
void ApplyProxyEnvironment(const CurlLibrary& lib, CURL* curl, std::string_view url) {
  // A lower-case http_proxy that is set but empty still counts as set here, so HTTP_PROXY is then
  // left alone.
  if (url.starts_with("http://") && std::getenv("http_proxy") == nullptr) {
    if (const char* proxy = Environment({"HTTP_PROXY"})) {
      lib.easy_setopt(curl, CURLOPT_PROXY, proxy);
    }
  }
  if (const char* no_proxy = Environment({"no_proxy", "NO_PROXY"})) {
    lib.easy_setopt(curl, CURLOPT_NOPROXY, no_proxy);
  }
}

// Reports the oldest queued error, the one nearest the cause, and drops the rest so that they
// cannot be taken for the result of a later OpenSSL call on this thread.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "invalid DER";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// The library is the first local with a destructor that matters, so it is destroyed last, after
// the easy handle and the parsed URL, whose deleters are functions inside it. Keep that order when
// adding handles.
Result<std::string> FetchPubKey(const std::string& woodpecker_url) {
  Result<std::unique_ptr<CurlLibrary>> loaded = CurlLibrary::Load();
  if (!loaded.ok()) return loaded.error().WithPrefix("Failed to get public key file ");
  const CurlLibrary& lib = *loaded.value();
  const std::string url = woodpecker_url + "/api/signature/public-key";
  // The URL must name its scheme: a bare host is refused rather than guessed to be http.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(lib.url(), lib.url_cleanup);
  if (!parsed) return Error("Failed to get public key file cannot parse the URL");
  if (const CURLUcode rc = lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return Error("Failed to get public key file " + url + ": " + lib.url_strerror(rc));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return Error("Failed to get public key file cannot create an HTTP client");
  char error_text[CURL_ERROR_SIZE] = "";
  std::string body;
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(c, CURLOPT_CURLU, parsed.get());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own; this one keeps a redirect from leaving HTTP and
  // HTTPS.
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, since signal handlers are shared by all
  // threads of the process.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  ApplyProxyEnvironment(lib, c, url);

  const CURLcode code = lib.easy_perform(c);
  if (code != CURLE_OK) {
    // The error buffer holds the more specific text but may stay empty, in which case the general
    // text of the code is used. The copy into a string outlives the library.
    const std::string reason = *error_text != '\0' ? error_text : lib.easy_strerror(code);
    // A transfer that failed after the reply began is a read failure, not a request failure.
    long status = 0;
    // The status stays 0 until a response arrives: a timeout while connecting gives "Failed to
    // get", the same timeout after a 200 gives "Failed to read".
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
                        code == CURLE_OPERATION_TIMEDOUT || code == CURLE_BAD_CONTENT_ENCODING)) {
      return Error("Failed to read public key file " + reason);
    }
    return Error("Failed to get public key file " + reason);
  }
  if (body.empty() || body == "User not authorized") {
    return Error("failed to get public key file");
  }
  return body;
}

Result<PublicKey> ParsePubKey(const std::string& body) {
  // The BIO reads the body in place without copying it, so the body must stay alive and unchanged
  // while the BIO is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(body.data(), static_cast<int>(body.size())), BIO_free);
  char* label = nullptr;
  char* headers = nullptr;
  unsigned char* der = nullptr;
  long der_size = 0;
  // The first PEM block, whatever its label.
  const int found = bio ? PEM_read_bio(bio.get(), &label, &headers, &der, &der_size) : 0;
  // Clearing here keeps PEM errors out of the reason given for a DER failure below. The frees are
  // harmless when no block was found, since the pointers start out null.
  ERR_clear_error();
  OPENSSL_free(label);
  OPENSSL_free(headers);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  if (found != 1) return Error("failed to parse public key file");

  // d2i_PUBKEY moves the cursor past what it consumed, while der keeps the start for the
  // comparison and the free. An Ed25519 key takes 44 bytes, so a block of 45 leaves the cursor one
  // short of the end and is refused.
  const unsigned char* cursor = der;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, der_size),
                                                          EVP_PKEY_free);
  if (!key) return Error("Failed to parse public key file " + OpenSslReason());
  if (cursor != der + der_size) {
    return Error("Failed to parse public key file trailing data after the key");
  }
  // The type must be checked by itself: an X25519 key also has 32 raw bytes and would pass the
  // size check below.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("failed to parse public key file");
  }
  PublicKey raw{};
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t raw_size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &raw_size) != 1 ||
      raw_size != raw.size()) {
    ERR_clear_error();
    return Error("failed to parse public key file");
  }
  return raw;
}

// libcurl is already released when parsing starts, because its owner is local to FetchPubKey.
// Errors of either step are passed on unchanged.
Result<PublicKey> GetPubKey(const std::string& woodpecker_url) {
  Result<std::string> body = FetchPubKey(woodpecker_url);
  if (!body.ok()) return body.error();
  return ParsePubKey(body.value());
}

}  // namespace ciconfig::serve
