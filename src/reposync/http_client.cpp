#include "reposync/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

#include "reposync/remote_url.h"
#include "reposync/socket_stream.h"

namespace ciconfig::reposync {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of a response that the caller stopped reading is read and dropped when it is
// this short, so that the connection serves the next request; a longer rest closes it.
constexpr size_t kDrainBytes = 64 * 1024;
// The longest wait for the network between two checks of the silence limit.
constexpr std::chrono::milliseconds kLongestPoll(1000);

// What kind of pull failure the transfer's failure `result` is.
Error::Code CodeOf(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY:
      return Error::Code::kPullUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return Error::Code::kPullAuthentication;
    default:
      return Error::Code::kFailed;
  }
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::Open(const std::string& user_agent) {
  Result<std::shared_ptr<const http::CurlLibrary>> loaded = http::CurlLibrary::Load();
  if (!loaded.ok()) return loaded.error();
  const http::CurlLibrary& lib = *loaded.value();
  CURL* easy = lib.easy_init();
  CURLM* multi = lib.multi_init();
  std::unique_ptr<HttpClient> client(new HttpClient(loaded.value(), easy, multi));
  if (easy == nullptr || multi == nullptr) return Error("cannot create an HTTP client");

  void* self = client.get();
  lib.easy_setopt(easy, CURLOPT_ERRORBUFFER, client->error_text_);
  lib.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  lib.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout().count()));
  lib.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::OnBody);
  lib.easy_setopt(easy, CURLOPT_WRITEDATA, self);
  lib.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpClient::OnHeader);
  lib.easy_setopt(easy, CURLOPT_HEADERDATA, self);
  lib.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnProgress);
  lib.easy_setopt(easy, CURLOPT_XFERINFODATA, self);
  lib.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpClient::OnConnected);
  lib.easy_setopt(easy, CURLOPT_PREREQDATA, self);
  // Servers are sent Basic authentication, as git clients do; proxies choose their scheme
  // in their challenge, so that credentials go out only when a proxy asks for them.
  lib.easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  lib.easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  lib.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return client;
}

HttpClient::HttpClient(std::shared_ptr<const http::CurlLibrary> curl, CURL* easy, CURLM* multi)
    : curl_(std::move(curl)), easy_(easy), multi_(multi) {}

HttpClient::~HttpClient() {
  if (attached_) curl_->multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  if (multi_ != nullptr) curl_->multi_cleanup(multi_);
  curl_->slist_free_all(headers_);
}

Error HttpClient::Send(HttpRequest request) {
  EndTransfer();
  request_ = std::move(request);
  done_ = false;
  result_ = CURLE_OK;
  status_ = 0;
  pending_.clear();
  read_offset_ = 0;
  limit_ = std::numeric_limits<size_t>::max();
  rest_unwanted_ = false;
  connected_ = false;
  uploaded_ = 0;
  error_text_[0] = '\0';
  last_activity_ = Clock::now();

  const http::CurlLibrary& lib = *curl_;
  lib.easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  if (request_.post) {
    lib.easy_setopt(easy_, CURLOPT_POST, 1L);
    lib.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(request_.body.size()));
    lib.easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    lib.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  lib.slist_free_all(headers_);
  headers_ = nullptr;
  std::vector<std::string> fields;
  if (!request_.accept.empty()) fields.push_back("Accept: " + request_.accept);
  if (!request_.content_type.empty()) fields.push_back("Content-Type: " + request_.content_type);
  // The body goes out at once, as git clients send it, without waiting for "100 Continue".
  fields.push_back("Expect:");
  for (const std::string& field : fields) {
    curl_slist* appended = lib.slist_append(headers_, field.c_str());
    if (appended == nullptr) return Error("cannot build an HTTP request: out of memory");
    headers_ = appended;
  }
  lib.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  const HttpCredentials* credentials = request_.credentials;
  lib.easy_setopt(easy_, CURLOPT_USERNAME, credentials ? credentials->user.c_str() : nullptr);
  lib.easy_setopt(easy_, CURLOPT_PASSWORD, credentials ? credentials->password.c_str() : nullptr);
  proxy_ = http::ApplyEnvironment(*curl_, easy_, request_.url);

  if (const CURLMcode code = lib.multi_add_handle(multi_, easy_); code != CURLM_OK) {
    return Error("cannot start an HTTP request: error " + std::to_string(code));
  }
  attached_ = true;
  if (Error error = Pump(); error) return error;
  if (done_ && result_ != CURLE_OK) {
    // libcurl reads and drops the body of a refused CONNECT: only its status is left.
    long tunnel_status = 0;
    lib.easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (tunnel_status >= 300) {
      status_ = tunnel_status;
      return Error();
    }
    return TransferError();
  }
  lib.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  return Error();
}

std::string HttpClient::content_type() const {
  char* type = nullptr;
  curl_->easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type);
  return type ? type : "";
}

std::string HttpClient::redirect_url() const {
  char* url = nullptr;
  curl_->easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &url);
  return url ? url : "";
}

Result<size_t> HttpClient::Read(char* buffer, size_t size) {
  while (read_offset_ == pending_.size()) {
    pending_.clear();
    read_offset_ = 0;
    if (done_) {
      if (result_ != CURLE_OK) return TransferError();
      return size_t{0};
    }
    if (Error error = Pump(); error) return error;
  }
  const size_t n = std::min(size, pending_.size() - read_offset_);
  std::memcpy(buffer, pending_.data() + read_offset_, n);
  read_offset_ += n;
  return n;
}

std::string HttpClient::ReadAtMost(size_t limit) {
  pending_.erase(0, read_offset_);
  read_offset_ = 0;
  if (pending_.size() > limit) pending_.resize(limit);
  limit_ = limit;
  while (!done_ && !rest_unwanted_ && pending_.size() < limit) {
    read_offset_ = pending_.size();
    if (Pump()) break;
  }
  std::string body = std::move(pending_);
  pending_.clear();
  read_offset_ = 0;
  rest_unwanted_ = true;  // closes the connection rather than reading on
  EndTransfer();
  return body;
}

size_t HttpClient::OnBody(char* data, size_t size, size_t count, void* self_pointer) {
  auto* self = static_cast<HttpClient*>(self_pointer);
  self->last_activity_ = Clock::now();
  const size_t bytes = size * count;
  const size_t room = self->limit_ - std::min(self->limit_, self->pending_.size());
  const size_t taken = std::min(bytes, room);
  self->pending_.append(data, taken);
  if (taken < bytes) {
    // Ends the transfer.
    self->rest_unwanted_ = true;
    return 0;
  }
  return bytes;
}

size_t HttpClient::OnHeader(char*, size_t size, size_t count, void* self) {
  static_cast<HttpClient*>(self)->last_activity_ = Clock::now();
  return size * count;
}

int HttpClient::OnProgress(void* self_pointer, curl_off_t, curl_off_t, curl_off_t,
                           curl_off_t uploaded) {
  auto* self = static_cast<HttpClient*>(self_pointer);
  if (uploaded != self->uploaded_) {
    self->uploaded_ = uploaded;
    self->last_activity_ = Clock::now();
  }
  return 0;
}

int HttpClient::OnConnected(void* self_pointer, char*, char*, int, int) {
  auto* self = static_cast<HttpClient*>(self_pointer);
  self->connected_ = true;
  self->last_activity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

Error HttpClient::Pump() {
  const Clock::time_point waiting_since = Clock::now();
  const std::chrono::milliseconds idle = IdleTimeout();
  while (!done_ && !rest_unwanted_ && read_offset_ == pending_.size()) {
    int running = 0;
    if (const CURLMcode code = curl_->multi_perform(multi_, &running); code != CURLM_OK) {
      return Error("HTTP client failure: error " + std::to_string(code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_->multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = message->data.result;
      }
    }
    if (done_ || read_offset_ < pending_.size()) break;
    std::chrono::milliseconds wait = kLongestPoll;
    if (connected_) {
      // Time spent by the caller between two reads is not silence of the peer.
      const Clock::duration quiet = Clock::now() - std::max(last_activity_, waiting_since);
      if (quiet >= idle) {
        // The transfer is given up; the connection closes when it is removed.
        done_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        const std::string host = ParseRemoteUrl(request_.url).host;
        const bool sending =
            request_.post && uploaded_ < static_cast<curl_off_t>(request_.body.size());
        return Error(
            Error::Code::kPullUnreachable,
            sending ? "failed to write to " + host + ": blocked for " + DescribeLimit(idle)
                    : "failed to read from " + host + ": no data within " + DescribeLimit(idle));
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle - quiet));
    }
    curl_->multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return Error();
}

void HttpClient::EndTransfer() {
  if (!attached_) return;
  if (!done_ && !rest_unwanted_) {
    pending_.clear();
    read_offset_ = 0;
    limit_ = kDrainBytes;
    while (!done_ && !rest_unwanted_) {
      read_offset_ = pending_.size();
      if (Pump()) break;
    }
  }
  curl_->multi_remove_handle(multi_, easy_);
  attached_ = false;
}

Error HttpClient::TransferError() const {
  const std::string text = error_text_[0] != '\0' ? error_text_ : curl_->easy_strerror(result_);
  return Error(CodeOf(result_), http::HideProxyPassword(text, proxy_));
}

}  // namespace ciconfig::reposync
