#include "http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <thread>

namespace ciconfig::http {
namespace {

constexpr long kMaxRedirects = 10;

// The HTTP client library is needed rarely: for the key at start-up and on a reload, and for
// hooks passed on. It is loaded for each request and unloaded after it, together with the
// TLS, LDAP and Kerberos libraries that it brings, so that their pages do not stay resident
// for the life of the service. Loads are counted by the dynamic linker and the library's own
// start is thread-safe, so requests on several threads at once each hold it for themselves.
class CurlLibrary {
 public:
  static Result<std::unique_ptr<CurlLibrary>> Load() {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error(std::string("cannot load the HTTP client: ") + dlerror());
    std::unique_ptr<CurlLibrary> curl(new CurlLibrary(handle));
    const bool bound = curl->Bind("curl_global_init", curl->global_init) &&
                       curl->Bind("curl_global_cleanup", curl->global_cleanup) &&
                       curl->Bind("curl_easy_init", curl->easy_init) &&
                       curl->Bind("curl_easy_cleanup", curl->easy_cleanup) &&
                       curl->Bind("curl_easy_setopt", curl->easy_setopt) &&
                       curl->Bind("curl_easy_perform", curl->easy_perform) &&
                       curl->Bind("curl_easy_getinfo", curl->easy_getinfo) &&
                       curl->Bind("curl_easy_strerror", curl->easy_strerror) &&
                       curl->Bind("curl_slist_append", curl->slist_append) &&
                       curl->Bind("curl_slist_free_all", curl->slist_free_all) &&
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

  ~CurlLibrary() {
    if (initialized_) global_cleanup();
    dlclose(handle_);
  }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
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

// Where the reply's body goes: kept up to the limit; beyond it the transfer is stopped.
struct BodySink {
  std::string body;
  uint64_t limit = 0;
  bool overflowed = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* sink_pointer) {
  BodySink& sink = *static_cast<BodySink*>(sink_pointer);
  const size_t n = size * count;
  if (sink.body.size() + n > sink.limit) {
    sink.overflowed = true;
    return 0;  // the library then ends the transfer with a write error
  }
  sink.body.append(data, n);
  return n;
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
  if (url.starts_with("http://") && std::getenv("http_proxy") == nullptr) {
    if (const char* proxy = Environment({"HTTP_PROXY"})) {
      lib.easy_setopt(curl, CURLOPT_PROXY, proxy);
    }
  }
  if (const char* no_proxy = Environment({"no_proxy", "NO_PROXY"})) {
    lib.easy_setopt(curl, CURLOPT_NOPROXY, no_proxy);
  }
}

struct SlistFree {
  const CurlLibrary* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};

// The request itself, on the calling thread, between loading the library and unloading it.
Result<ClientReply> SendWithLoadedLibrary(const ClientRequest& request) {
  Result<std::unique_ptr<CurlLibrary>> loaded = CurlLibrary::Load();
  if (!loaded.ok()) return loaded.error();
  const CurlLibrary& lib = *loaded.value();
  // The URL must name its scheme: a bare host is refused rather than guessed to be http.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(lib.url(), lib.url_cleanup);
  if (!parsed) return Error("cannot parse the URL");
  if (const CURLUcode rc = lib.url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return Error(request.url + ": " + lib.url_strerror(rc));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return Error("cannot create an HTTP client");
  // An empty Expect keeps the library from waiting for "100 Continue" before a body.
  curl_slist* headers = lib.slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    if (headers != nullptr) headers = lib.slist_append(headers, (name + ": " + value).c_str());
  }
  if (headers == nullptr) return Error("cannot create an HTTP client");
  const std::unique_ptr<curl_slist, SlistFree> header_list(headers, SlistFree{&lib});

  char error_text[CURL_ERROR_SIZE] = "";
  BodySink sink{.body = {}, .limit = request.max_reply_bytes, .overflowed = false};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(c, CURLOPT_CURLU, parsed.get());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    lib.easy_setopt(c, CURLOPT_POST, 1L);
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.proxy_from_environment) {
    ApplyProxyEnvironment(lib, c, request.url);
  } else {
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  const CURLcode code = lib.easy_perform(c);
  if (code != CURLE_OK) {
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
      return Error(Error::Code::kBodyTooLarge,
                   "reply body exceeds " + std::to_string(request.max_reply_bytes) + " bytes");
    }
    const std::string reason = *error_text != '\0' ? error_text : lib.easy_strerror(code);
    // A transfer that failed after the reply began is a read failure, not a request failure;
    // running out of time is neither, whenever it happens.
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
                        code == CURLE_BAD_CONTENT_ENCODING)) {
      return Error(Error::Code::kReplyCutShort, reason);
    }
    return Error(reason);
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return ClientReply{status, std::move(sink.body)};
}

}  // namespace

Result<ClientReply> Send(const ClientRequest& request) {
  // Unloading runs the destructors of the TLS libraries that the client brings, and they set
  // up thread-local state in the unloading thread that outlives their code. A thread of its
  // own, which ends with the request, keeps that state off the caller's thread (the main
  // thread or a worker that lives as long as the service).
  Result<ClientReply> result = Error("not sent");
  std::thread([&] { result = SendWithLoadedLibrary(request); }).join();
  return result;
}

}  // namespace ciconfig::http
