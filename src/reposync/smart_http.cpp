#include "reposync/smart_http.h"

#include <git2/sys/credential.h>
#include <git2/sys/transport.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "common/quote.h"
#include "reposync/git_support.h"
#include "reposync/http_client.h"
#include "reposync/remote_url.h"

namespace ciconfig::reposync {
namespace {

// The part of an error response's body that is shown: enough for any message a git host
// writes, little enough that a proxy's error page cannot flood the log.
constexpr size_t kErrorBodyBytes = 64 * 1024;
// Redirects and authentication retries of one request together, as many as git allows.
constexpr int kMaxReplays = 15;
constexpr const char* kUserAgent = "git/2.0 (libgit2 " LIBGIT2_VERSION ")";

struct Service {
  bool post;
  const char* suffix;  // appended to the repository URL
  const char* request_type;
  const char* response_type;
  bool initial;  // the first request of a fetch: its redirects are followed
};

constexpr Service kAdvertisement{false, "/info/refs?service=git-upload-pack", "",
                                 "application/x-git-upload-pack-advertisement", true};
constexpr Service kUploadPack{true, "/git-upload-pack", "application/x-git-upload-pack-request",
                              "application/x-git-upload-pack-result", false};

Error StatusError(long status, const std::string& shown_url, const std::string& body) {
  std::string text =
      "unexpected requesting " + Quote(shown_url) + " status code: " + std::to_string(status);
  if (!body.empty()) text += ": " + body;
  switch (status) {
    case 401:
      return Error(Error::Code::kPullAuthentication, "authentication required: " + text);
    case 403:
      return Error(Error::Code::kPullAuthentication, "authorization failed: " + text);
    case 404:
      return Error("repository not found: " + text);
    case 407:
      return Error(Error::Code::kPullAuthentication, text);
    default:
      // A server error, or a gateway in front of the git host that cannot reach it.
      return Error(status >= 500 ? Error::Code::kPullUnreachable : Error::Code::kFailed, text);
  }
}

int Fail(const Error& error) { return RaiseGitError(GIT_ERROR_HTTP, error); }

// The subtransport: libgit2 asks it for one stream per request.
struct SmartHttp {
  git_smart_subtransport base;  // first, so that libgit2's pointer is this object's
  git_transport* owner = nullptr;
  HttpTransportSettings settings;
  std::unique_ptr<HttpClient> client;  // made on the first request, let go on close
  RemoteUrl remote;                    // the remote URL, whose host gets the credentials
  std::string remote_userinfo;         // as written in the remote URL
  std::string repository;              // the URL the requests extend; moved by redirects
  std::optional<HttpCredentials> credentials;

  Error Exchange(const Service& service, std::string body);
  bool FollowRedirect(const Service& service);
  bool NextCredentials();
  Error CheckContentType(const Service& service) const;
  std::string ShownUrl(const std::string& url) const;
};

struct SmartHttpStream {
  git_smart_subtransport_stream base;  // first, as above
  SmartHttp* transport = nullptr;
  const Service* service = nullptr;
  std::string request_body;
  bool sent = false;
};

Error SmartHttp::Exchange(const Service& service, std::string body) {
  HttpRequest request;
  request.post = service.post;
  request.body = std::move(body);
  request.content_type = service.request_type;
  request.accept = service.post ? service.response_type : "*/*";
  for (int replays = 0;; ++replays) {
    const std::string url = repository + service.suffix;
    const bool home = SameHttpHost(ParseRemoteUrl(url), remote);
    request.url = WithUserInfo(url, "");
    request.credentials = home && credentials ? &*credentials : nullptr;
    if (Error error = client->Send(request); error) return error;
    const long status = client->status();
    if (status >= 200 && status < 300) return CheckContentType(service);
    if (replays < kMaxReplays) {
      if (status >= 300 && status < 400 && service.initial && FollowRedirect(service)) continue;
      if (status == 401 && home && NextCredentials()) continue;
    }
    return StatusError(status, ShownUrl(url), client->ReadAtMost(kErrorBodyBytes));
  }
}

bool SmartHttp::FollowRedirect(const Service& service) {
  const std::string target = client->redirect_url();
  const RemoteUrl to = ParseRemoteUrl(target);
  if (to.transport != Transport::kHttp) return false;
  if (ParseRemoteUrl(repository).scheme == "https" && to.scheme != "https") return false;
  // The new location of the repository is the target without the request's own suffix, as
  // git takes it; a target that does not end so names no repository.
  const std::string_view suffix = service.suffix;
  if (target.size() < suffix.size() ||
      target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string moved = target.substr(0, target.size() - suffix.size());
  repository = WithUserInfo(moved, SameHttpHost(to, remote) ? remote_userinfo : "");
  return true;
}

bool SmartHttp::NextCredentials() {
  git_credential* raw = nullptr;
  const int rc = git_transport_smart_credentials(
      &raw, owner, remote.user.empty() ? nullptr : remote.user.c_str(),
      GIT_CREDENTIAL_USERPASS_PLAINTEXT);
  std::unique_ptr<git_credential, decltype(&git_credential_free)> credential(raw,
                                                                             git_credential_free);
  if (rc != 0 || !credential || credential->credtype != GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    git_error_clear();
    return false;
  }
  const auto* plain = reinterpret_cast<const git_credential_userpass_plaintext*>(raw);
  credentials = HttpCredentials{plain->username, plain->password};
  return true;
}

Error SmartHttp::CheckContentType(const Service& service) const {
  const std::string type = client->content_type();
  if (type.empty()) return Error("no content-type header in response");
  std::string media = ascii::ToLower(type.substr(0, type.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != service.response_type) return Error("invalid content-type: '" + type + "'");
  return Error();
}

std::string SmartHttp::ShownUrl(const std::string& url) const {
  const std::string userinfo = UserInfo(url);
  if (settings.password_configured && !userinfo.empty() &&
      userinfo.find(':') == std::string::npos) {
    return WithUserInfo(url, userinfo + ":REDACTED");
  }
  return RedactUrl(url);
}

SmartHttp* Owner(git_smart_subtransport_stream* stream) {
  return reinterpret_cast<SmartHttp*>(stream->subtransport);
}

int StreamRead(git_smart_subtransport_stream* base, char* buffer, size_t size, size_t* bytes_read) {
  auto* stream = reinterpret_cast<SmartHttpStream*>(base);
  SmartHttp* transport = Owner(base);
  *bytes_read = 0;
  if (!stream->sent) {
    stream->sent = true;
    if (Error error = transport->Exchange(*stream->service, std::move(stream->request_body));
        error) {
      return Fail(error);
    }
  }
  Result<size_t> read = transport->client->Read(buffer, size);
  if (!read.ok()) return Fail(read.error());
  *bytes_read = read.value();
  return 0;
}

// The request body is gathered until the first read: its length is then known, and a
// retry after a redirect or a 401 can send it again.
int StreamWrite(git_smart_subtransport_stream* base, const char* buffer, size_t length) {
  auto* stream = reinterpret_cast<SmartHttpStream*>(base);
  if (stream->sent) return Fail(Error("HTTP request written after its response was read"));
  stream->request_body.append(buffer, length);
  return 0;
}

void StreamFree(git_smart_subtransport_stream* base) {
  delete reinterpret_cast<SmartHttpStream*>(base);
}

int Action(git_smart_subtransport_stream** out, git_smart_subtransport* base, const char* url,
           git_smart_service_t action) {
  auto* transport = reinterpret_cast<SmartHttp*>(base);
  const Service* service = nullptr;
  switch (action) {
    case GIT_SERVICE_UPLOADPACK_LS:
      service = &kAdvertisement;
      break;
    case GIT_SERVICE_UPLOADPACK:
      service = &kUploadPack;
      break;
    default:
      return Fail(Error("pushing over HTTP is not supported"));
  }
  if (!transport->client) {
    Result<std::unique_ptr<HttpClient>> client = HttpClient::Open(kUserAgent);
    if (!client.ok()) return Fail(client.error());
    transport->client = std::move(client).value();
    transport->remote = ParseRemoteUrl(url);
    transport->remote_userinfo = UserInfo(url);
    transport->repository = url;
    while (!transport->repository.empty() && transport->repository.back() == '/') {
      transport->repository.pop_back();
    }
    transport->credentials.reset();
  }
  auto* stream = new SmartHttpStream();
  stream->base.subtransport = base;
  stream->base.read = &StreamRead;
  stream->base.write = &StreamWrite;
  stream->base.free = &StreamFree;
  stream->transport = transport;
  stream->service = service;
  *out = &stream->base;
  return 0;
}

// libgit2 closes between fetches from different URLs and when the fetch disconnects: the
// connection and the HTTP client library go then.
int Close(git_smart_subtransport* base) {
  reinterpret_cast<SmartHttp*>(base)->client.reset();
  return 0;
}

void Free(git_smart_subtransport* base) { delete reinterpret_cast<SmartHttp*>(base); }

int NewSubtransport(git_smart_subtransport** out, git_transport* owner, void* param) {
  auto* transport = new SmartHttp();
  transport->base.action = &Action;
  transport->base.close = &Close;
  transport->base.free = &Free;
  transport->owner = owner;
  transport->settings = *static_cast<const HttpTransportSettings*>(param);
  *out = &transport->base;
  return 0;
}

}  // namespace

int NewHttpTransport(git_transport** out, git_remote* owner,
                     const HttpTransportSettings& settings) {
  // libgit2 hands `param` to NewSubtransport before git_transport_smart returns.
  git_smart_subtransport_definition definition{&NewSubtransport, /*rpc=*/1,
                                               const_cast<HttpTransportSettings*>(&settings)};
  return git_transport_smart(out, owner, &definition);
}

}  // namespace ciconfig::reposync
