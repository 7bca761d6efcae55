#include "reposync/curl_library.h"

#include <dlfcn.h>

namespace ciconfig::reposync {

Result<std::shared_ptr<const CurlLibrary>> CurlLibrary::Load() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error(std::string("cannot load the HTTP client: ") + dlerror());
  std::shared_ptr<CurlLibrary> library(new CurlLibrary(handle));
#define CICONFIG_CURL_BIND(name)                                                          \
  library->name = reinterpret_cast<decltype(&curl_##name)>(dlsym(handle, "curl_" #name)); \
  if (library->name == nullptr) {                                                         \
    return Error("cannot load the HTTP client: libcurl has no curl_" #name);              \
  }
  CICONFIG_CURL_FUNCTIONS(CICONFIG_CURL_BIND)
#undef CICONFIG_CURL_BIND
  // libcurl counts initialisations, so this pairs with the key fetch's own.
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

}  // namespace ciconfig::reposync
