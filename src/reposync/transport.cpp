#include "reposync/transport.h"

#include <filesystem>

#include "common/ascii.h"
#include "common/quote.h"
#include "reposync/git_support.h"
#include "reposync/known_hosts.h"
#include "reposync/smart_http.h"
#include "reposync/ssh_config.h"

namespace ciconfig::reposync {
namespace {

// libgit2's answer to opening `path` as a repository: 0 or its error code.
int OpenRepository(const std::string& path) {
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  git_repository_free(repo);
  return rc;
}

std::string PercentEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (ascii::IsAlnum(static_cast<char>(c)) || c == '/' || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Error PrepareLocal(const RemoteUrl& url, std::optional<std::string>& instance_url,
                   std::string& local_path) {
  std::string path = url.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string found;
  for (const std::string& candidate : {path, path + ".git"}) {
    int rc = OpenRepository(candidate);
    // A repository that is there but refused for its owner is not "not found".
    if (RefusedForOwner(rc, candidate)) return OwnershipRefused(candidate);
    if (rc == 0) {
      found = candidate;
      break;
    }
  }
  // A local remote that is not there is as unreachable as a host that is down.
  if (found.empty()) return Error(Error::Code::kPullUnreachable, "repository not found");
  local_path = found;
  // libgit2 takes a scheme-less URL with a colon for the short SSH form, so such paths (and
  // the ".git" variant) are handed over as file URLs.
  if (found != path || (url.scheme.empty() && found.find(':') != std::string::npos)) {
    instance_url = "file://" + PercentEncodePath(std::filesystem::absolute(found).string());
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<PullTransport>> PullTransport::Prepare(
    const std::string& stored_url, const std::string& repository_option) {
  std::unique_ptr<PullTransport> transport(new PullTransport());
  transport->url_ = ParseRemoteUrl(stored_url);
  const RemoteUrl& url = transport->url_;
  switch (url.transport) {
    case Transport::kUnsupported:
      return Error("transport: unsupported scheme " + Quote(url.scheme));
    case Transport::kLocal:
      if (Error error = PrepareLocal(url, transport->instance_url_, transport->local_path_); error)
        return error;
      break;
    case Transport::kGit:
      break;
    case Transport::kHttp: {
      auto& credentials = transport->http_credentials_;
      if (url.password) credentials.emplace_back(url.user, *url.password);
      RemoteUrl option = ParseRemoteUrl(repository_option);
      if (option.password && SameHttpHost(option, url) &&
          !(url.password && *url.password == *option.password && url.user == option.user)) {
        credentials.emplace_back(option.user, *option.password);
      }
      break;
    }
    case Transport::kSsh: {
      if (Error error = CheckSshAgent(); error) return error;
      Result<std::vector<std::string>> files = KnownHostsFiles();
      if (!files.ok()) return files.error();
      transport->known_hosts_ = files.value();
      SshHostSettings settings = LookupSshConfig(url.host, DefaultSshConfigFiles());
      transport->ssh_user_ = url.user.empty() ? "git" : url.user;
      transport->ssh_host_ = settings.hostname ? *settings.hostname : url.host;
      int port = settings.port.value_or(22);
      if (!url.port.empty()) {
        try {
          port = std::stoi(url.port);
        } catch (const std::exception&) {
          return Error("invalid port in SSH URL " + Quote(RedactUrl(stored_url)));
        }
      }
      transport->ssh_port_ = port;
      if (transport->ssh_host_ != url.host || port != 22) {
        std::string path = url.path;
        if (url.short_ssh_form && (path.empty() || path[0] != '/')) {
          // A relative path of the short form is relative to the user's home directory.
          path = path.rfind("~", 0) == 0 ? "/" + path : "/~/" + path;
        }
        transport->instance_url_ = "ssh://" + transport->ssh_user_ + "@" +
                                   BracketHost(transport->ssh_host_) + ":" + std::to_string(port) +
                                   path;
      }
      break;
    }
  }
  return transport;
}

void PullTransport::Attach(git_fetch_options& options) {
  options.callbacks.credentials = &PullTransport::OnCredentials;
  options.callbacks.certificate_check = &PullTransport::OnCertificate;
  options.callbacks.update_tips = &PullTransport::OnUpdateTip;
  if (url_.transport == Transport::kHttp) options.callbacks.transport = &PullTransport::OnTransport;
  options.callbacks.payload = this;
  options.prune = GIT_FETCH_NO_PRUNE;
  options.update_fetchhead = 0;
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
}

int PullTransport::OnCredentials(git_credential** out, const char*, const char* username_from_url,
                                 unsigned int allowed_types, void* payload) {
  auto* self = static_cast<PullTransport*>(payload);
  if (self->url_.transport == Transport::kSsh) {
    const char* user =
        username_from_url && *username_from_url ? username_from_url : self->ssh_user_.c_str();
    if (allowed_types & GIT_CREDENTIAL_USERNAME) return git_credential_username_new(out, user);
    if ((allowed_types & GIT_CREDENTIAL_SSH_KEY) && self->ssh_agent_offers_++ == 0) {
      return git_credential_ssh_key_from_agent(out, user);
    }
    return RaiseGitError(
        GIT_ERROR_SSH,
        Error(Error::Code::kPullAuthentication,
              "ssh: handshake failed: no key of the SSH agent was accepted for user " +
                  std::string(user)),
        GIT_EAUTH);
  }
  // The HTTP transport asks only when the remote URL's own host answers 401; once every
  // pair was offered, that 401 ends the pull.
  if (self->url_.transport == Transport::kHttp &&
      (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) &&
      self->http_credentials_offered_ < self->http_credentials_.size()) {
    const auto& [user, password] = self->http_credentials_[self->http_credentials_offered_++];
    return git_credential_userpass_plaintext_new(out, user.c_str(), password.c_str());
  }
  return GIT_PASSTHROUGH;
}

int PullTransport::OnCertificate(git_cert* cert, int, const char* host, void* payload) {
  auto* self = static_cast<PullTransport*>(payload);
  // Only SSH host keys come here: TLS belongs to the HTTP client, which checks certificates
  // itself.
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) return GIT_PASSTHROUGH;
  auto* hostkey = reinterpret_cast<git_cert_hostkey*>(cert);
  std::string target = host && *host ? host : self->ssh_host_;
  std::string shown =
      self->ssh_port_ == 22 ? target : "[" + target + "]:" + std::to_string(self->ssh_port_);
  HostKeyVerdict verdict = HostKeyVerdict::kUnknown;
  if (hostkey->type & GIT_CERT_SSH_RAW) {
    verdict = CheckHostKey(self->known_hosts_, target, self->ssh_port_,
                           std::string_view(hostkey->hostkey, hostkey->hostkey_len));
  }
  const char* reason = nullptr;
  switch (verdict) {
    case HostKeyVerdict::kKnown:
      return 0;
    case HostKeyVerdict::kUnknown:
      reason = "no known_hosts entry for ";
      break;
    case HostKeyVerdict::kMismatch:
      reason = "known_hosts lists another key for ";
      break;
    case HostKeyVerdict::kRevoked:
      reason = "the host key is revoked for ";
      break;
  }
  return RaiseGitError(
      GIT_ERROR_SSH,
      Error(Error::Code::kPullAuthentication,
            "ssh: handshake failed: host key verification failed: " + std::string(reason) + shown),
      GIT_ECERTIFICATE);
}

int PullTransport::OnUpdateTip(const char*, const git_oid*, const git_oid*, void* payload) {
  static_cast<PullTransport*>(payload)->references_updated_ = true;
  return 0;
}

int PullTransport::OnTransport(git_transport** out, git_remote* owner, void* payload) {
  const auto* self = static_cast<const PullTransport*>(payload);
  return NewHttpTransport(out, owner, {.password_configured = !self->http_credentials_.empty()});
}

}  // namespace ciconfig::reposync
