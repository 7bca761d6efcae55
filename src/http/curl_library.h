// libcurl, the service's one HTTP client library, loaded at run time for the requests that
// need it (the HTTP requests of one pull, a key fetch, hooks passed on to other replicas) and
// unloaded when the last user lets go of it. A service whose remote is not HTTP(S), and every
// service between two such requests, keeps neither libcurl nor the TLS, LDAP and Kerberos
// libraries it brings resident: together some 4 MiB, more than the rest of the mirror.
//
// Also here, so that every request reads the environment alike: the proxy for a URL, its
// exceptions and the certificate roots (ApplyEnvironment), and the hiding of a proxy's
// password in libcurl's texts.
//
// Any thread may load it; one loaded instance is shared read-only by the handles made from it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ciconfig::http {

// The entry points that the service uses, each named as in libcurl without "curl_".
// clang-format off
#define CICONFIG_CURL_FUNCTIONS(X)                                              \
  X(global_init) X(global_cleanup)                                              \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)  \
  X(easy_perform)                                                               \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle)     \
  X(multi_perform) X(multi_poll) X(multi_info_read)                             \
  X(slist_append) X(slist_free_all)                                             \
  X(url) X(url_set) X(url_get) X(url_cleanup) X(url_strerror) X(free)
// clang-format on

class CurlLibrary {
 public:
  // Loads and initialises libcurl; "cannot load the HTTP client: ..." when that fails.
  static Result<std::shared_ptr<const CurlLibrary>> Load();

  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

#define CICONFIG_CURL_POINTER(name) decltype(&curl_##name) name = nullptr;
  CICONFIG_CURL_FUNCTIONS(CICONFIG_CURL_POINTER)
#undef CICONFIG_CURL_POINTER

 private:
  explicit CurlLibrary(void* handle) : handle_(handle) {}

  void* const handle_;
  bool initialized_ = false;
};

// Sets on `easy` what the environment says for a request to `url`: the proxy for its scheme
// (http_proxy or HTTP_PROXY, https_proxy or HTTPS_PROXY, the lower-case form first; libcurl
// alone would read only the lower-case form for http), the exceptions of no_proxy or NO_PROXY
// (host names, domain suffixes, "*"), and the certificate roots of SSL_CERT_FILE and
// SSL_CERT_DIR, which then replace the system's. An empty variable counts as unset. Returns
// the proxy URL set, "" for none, for HideProxyPassword.
std::string ApplyEnvironment(const CurlLibrary& lib, CURL* easy, std::string_view url);

// `text` with every occurrence of the password in `proxy` (as written there) replaced by
// "REDACTED".
std::string HideProxyPassword(std::string text, const std::string& proxy);

}  // namespace ciconfig::http
