// libcurl, the service's HTTP client, loaded at run time for the HTTP requests of one pull and
// unloaded when the pull lets go of it. A service whose remote is not HTTP(S), and every
// service between two pulls, keeps neither libcurl nor the TLS, LDAP and Kerberos libraries it
// brings resident: together some 4 MiB, more than the rest of the mirror.
// Any thread may load it; one loaded instance is shared read-only by the handles made from it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace ciconfig::reposync {

// The entry points that the mirror uses, each named as in libcurl without "curl_".
// clang-format off
#define CICONFIG_CURL_FUNCTIONS(X)                                              \
  X(global_init) X(global_cleanup)                                              \
  X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror)  \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle)     \
  X(multi_perform) X(multi_poll) X(multi_info_read)                             \
  X(slist_append) X(slist_free_all)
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

}  // namespace ciconfig::reposync
