#include "http/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>

namespace ciconfig::http {
namespace {

// The first non-empty value of the named environment variables, or "".
std::string Environment(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CICONFIG_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(CICONFIG_ADDRESS_SANITIZER)
// The leak checker walks each thread's thread-local blocks when the process ends, and it
// faults on the block of a TLS library that was unloaded after the thread touched it (a
// `sync` pulls over HTTP on the main thread). Under it the libraries stay loaded.
constexpr int kKeepLoaded = RTLD_NODELETE;
#else
constexpr int kKeepLoaded = 0;
#endif

}  // namespace

Result<std::shared_ptr<const CurlLibrary>> CurlLibrary::Load() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | kKeepLoaded);
  if (handle == nullptr) return Error(std::string("cannot load the HTTP client: ") + dlerror());
  std::shared_ptr<CurlLibrary> library(new CurlLibrary(handle));
#define CICONFIG_CURL_BIND(name)                                                          \
  library->name = reinterpret_cast<decltype(&curl_##name)>(dlsym(handle, "curl_" #name)); \
  if (library->name == nullptr) {                                                         \
    return Error("cannot load the HTTP client: libcurl has no curl_" #name);              \
  }
  CICONFIG_CURL_FUNCTIONS(CICONFIG_CURL_BIND)
#undef CICONFIG_CURL_BIND
  // libcurl counts initialisations, so loads on several threads at once each hold their own.
  if (const CURLcode code = library->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error(std::string("cannot load the HTTP client: ") + library->easy_strerror(code));
  }
  library->initialized_ = true;
  return std::shared_ptr<const CurlLibrary>(std::move(library));
}

CurlLibrary::~CurlLibrary() {
  if (initialized_) global_cleanup();
  dlclose(handle_);
}

std::string ApplyEnvironment(const CurlLibrary& lib, CURL* easy, std::string_view url) {
  // An empty proxy keeps libcurl from reading the environment itself.
  const bool https = url.starts_with("https:");
  std::string proxy = https ? Environment({"https_proxy", "HTTPS_PROXY"})
                            : Environment({"http_proxy", "HTTP_PROXY"});
  const std::string no_proxy = Environment({"no_proxy", "NO_PROXY"});
  lib.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  lib.easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  // A private certificate authority is trusted by pointing SSL_CERT_FILE (or SSL_CERT_DIR)
  // at it, as with other TLS clients.
  const std::string file = Environment({"SSL_CERT_FILE"});
  const std::string dir = Environment({"SSL_CERT_DIR"});
  if (!file.empty() || !dir.empty()) {
    lib.easy_setopt(easy, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
    lib.easy_setopt(easy, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());
  }
  return proxy;
}

std::string HideProxyPassword(std::string text, const std::string& proxy) {
  const size_t at = proxy.rfind('@');
  const size_t start = proxy.find("://");
  const size_t begin = start == std::string::npos ? 0 : start + 3;
  if (at == std::string::npos || at < begin) return text;
  const size_t colon = proxy.find(':', begin);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return text;
  const std::string password = proxy.substr(colon + 1, at - colon - 1);
  const std::string_view shown = "REDACTED";
  for (size_t pos = text.find(password); pos != std::string::npos;
       pos = text.find(password, pos + shown.size())) {
    text.replace(pos, password.size(), shown);
  }
  return text;
}

}  // namespace ciconfig::http
