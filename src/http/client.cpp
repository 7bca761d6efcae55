#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>

#include "common/ascii.h"
#include "http/curl_library.h"

namespace ciconfig::http {
namespace {

constexpr long kMaxRedirects = 10;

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

struct SlistFree {
  const CurlLibrary* lib;
  void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};

// One exchange's outcome: the reply, and where a redirect leads ("" for none).
struct Exchange {
  ClientReply reply;
  std::string redirect;
};

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` parsed; the URL must name its scheme: a bare host is refused rather than guessed to
// be http.
Result<UrlPtr> ParseUrl(const CurlLibrary& lib, const std::string& url) {
  UrlPtr parsed(lib.url(), lib.url_cleanup);
  if (!parsed) return Error("cannot parse the URL");
  if (const CURLUcode rc = lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return Error(url + ": " + lib.url_strerror(rc));
  }
  return parsed;
}

// "scheme://host:port" of `url`, the port written even when it is the scheme's default; ""
// when a part cannot be read. Host names compare without regard to case.
std::string Origin(const CurlLibrary& lib, CURLU* url) {
  std::string origin;
  for (const auto& [part, flags, before] :
       {std::tuple{CURLUPART_SCHEME, 0u, ""}, std::tuple{CURLUPART_HOST, 0u, "://"},
        std::tuple{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT), ":"}}) {
    char* text = nullptr;
    if (lib.url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
    origin += before;
    origin += ascii::ToLower(text);
    lib.free(text);
  }
  return origin;
}

// One request to `url` on the calling thread, within `timeout`; redirects are not followed.
Result<Exchange> SendOnce(const CurlLibrary& lib, const ClientRequest& request, CURLU* url,
                          const std::string& url_text, std::chrono::milliseconds timeout) {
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
  lib.easy_setopt(c, CURLOPT_CURLU, url);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(std::min(request.connect_timeout, timeout).count()));
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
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
  std::string proxy;
  if (request.use_environment) {
    proxy = ApplyEnvironment(lib, c, url_text);
  } else {
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  const CURLcode code = lib.easy_perform(c);
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
      return Error(Error::Code::kBodyTooLarge,
                   "reply body exceeds " + std::to_string(request.max_reply_bytes) + " bytes");
    }
    const std::string reason =
        HideProxyPassword(*error_text != '\0' ? error_text : lib.easy_strerror(code), proxy);
    // A transfer that failed after the reply began is a read failure, not a request failure;
    // running out of time is neither, whenever it happens.
    if (status != 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
                        code == CURLE_BAD_CONTENT_ENCODING)) {
      return Error(Error::Code::kReplyCutShort, reason);
    }
    return Error(reason);
  }
  Exchange exchange{ClientReply{status, std::move(sink.body)}, ""};
  char* redirect = nullptr;
  lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr) exchange.redirect = redirect;
  return exchange;
}

// The request itself, on the calling thread, between loading the library and unloading it.
Result<ClientReply> SendWithLoadedLibrary(const ClientRequest& request) {
  Result<std::shared_ptr<const CurlLibrary>> loaded = CurlLibrary::Load();
  if (!loaded.ok()) return loaded.error();
  const CurlLibrary& lib = *loaded.value();
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string url_text = request.url;
  Result<UrlPtr> url = ParseUrl(lib, url_text);
  if (!url.ok()) return url.error();
  const std::string origin = Origin(lib, url.value().get());
  for (long hops = 0;; ++hops) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return Error("timed out after " + std::to_string(request.timeout.count()) +
                   " milliseconds of redirects");
    }
    Result<Exchange> exchange = SendOnce(lib, request, url.value().get(), url_text, left);
    if (!exchange.ok()) return exchange.error();
    const long status = exchange.value().reply.status;
    if (!request.follow_redirects || status < 300 || status > 399 ||
        exchange.value().redirect.empty()) {
      return std::move(exchange.value().reply);
    }
    if (hops == kMaxRedirects) {
      return Error("more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    // A redirect may only move within the origin of the first request: a reply that sends the
    // client to another scheme, host or port does not come from the server that was asked.
    url_text = exchange.value().redirect;
    url = ParseUrl(lib, url_text);
    if (!url.ok()) return Error("redirect to a URL that cannot be parsed");
    const std::string target = Origin(lib, url.value().get());
    if (target != origin) {
      return Error("redirect to another origin (" + target + ") not followed: only " + origin +
                   " is trusted");
    }
  }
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
