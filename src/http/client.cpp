#include "http/client.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <thread>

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

// The request itself, on the calling thread, between loading the library and unloading it.
Result<ClientReply> SendWithLoadedLibrary(const ClientRequest& request) {
  Result<std::shared_ptr<const CurlLibrary>> loaded = CurlLibrary::Load();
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
  std::string proxy;
  if (request.use_environment) {
    proxy = ApplyEnvironment(lib, c, request.url);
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
    const std::string reason =
        HideProxyPassword(*error_text != '\0' ? error_text : lib.easy_strerror(code), proxy);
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
