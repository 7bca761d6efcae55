// The HTTP requests of one pull, made with libcurl one after another over one connection where
// the server keeps it open. The response body is read as the caller asks for it, so a pack of
// any size passes through without being held whole. Redirects are not followed here: the
// caller decides which to follow and where credentials go.
//
// What every request gets: the proxy for its scheme from the environment (http_proxy or
// HTTP_PROXY, https_proxy or HTTPS_PROXY, the lower-case form first; no_proxy or NO_PROXY
// for exceptions), credentials in the proxy URL answered to the proxy's challenge, server
// certificates checked against the system's roots or those that SSL_CERT_FILE and
// SSL_CERT_DIR name, the connect limit and the silence limit of the mirror's connections.
// One instance per pull, used by the pulling thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/curl_library.h"

namespace ciconfig::reposync {

struct HttpCredentials {
  std::string user;
  std::string password;
};

struct HttpRequest {
  std::string url;  // without user information
  bool post = false;
  std::string body;  // of a POST
  std::string content_type;
  std::string accept;
  // Sent as Basic authentication with this request alone.
  const HttpCredentials* credentials = nullptr;
};

class HttpClient {
 public:
  // Loads the HTTP client library and prepares one connection's worth of state; every
  // request names itself with `user_agent`.
  static Result<std::unique_ptr<HttpClient>> Open(const std::string& user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Ends the previous request, sends `request` and waits for the response's status line and
  // header. An error is a failure to get a response at all; a proxy's refusal of a tunnel
  // counts as a response with the proxy's status and no body.
  Error Send(HttpRequest request);

  // The response to the last request.
  long status() const { return status_; }
  std::string content_type() const;
  // The absolute target of a redirect, empty when the response names none.
  std::string redirect_url() const;

  // Reads up to `size` bytes of the body; 0 at its end.
  Result<size_t> Read(char* buffer, size_t size);
  // The first `limit` bytes of the body (all of it when shorter), then ends the request.
  // A failure while reading leaves what arrived before it.
  std::string ReadAtMost(size_t limit);

 private:
  HttpClient(std::shared_ptr<const http::CurlLibrary> curl, CURL* easy, CURLM* multi);

  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
  static int OnConnected(void* self, char*, char*, int, int);

  // Drives the transfer until body bytes are waiting or it has ended.
  Error Pump();
  // Removes the current transfer from the connection's driver, finishing it first when only
  // a little of its body is left, so that the connection can serve the next request.
  void EndTransfer();
  Error TransferError() const;

  std::shared_ptr<const http::CurlLibrary> curl_;
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = "";

  HttpRequest request_;
  std::string proxy_;  // of the current request, to keep its password out of error texts
  bool attached_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  // Body bytes that arrived and were not read yet; at most `limit_` of them are kept, and
  // once the caller wants no more of the body the transfer ends.
  std::string pending_;
  size_t read_offset_ = 0;
  size_t limit_ = 0;
  bool rest_unwanted_ = false;
  // Silence is measured from the moment the connection is ready until the transfer ends.
  bool connected_ = false;
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace ciconfig::reposync
