// What a pull needs from its transport besides libgit2's defaults: the checks made before
// connecting (scheme, local path, SSH agent, known-hosts files, SSH client settings), the
// credential and host-key callbacks, and for http(s) the transport built on the service's
// HTTP client. One instance per pull, on the pulling thread; not movable once attached to
// fetch options (libgit2 keeps its address as the callback payload).
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "reposync/remote_url.h"

namespace ciconfig::reposync {

class PullTransport {
 public:
  // Checks what can be checked without the network for a pull from `stored_url`;
  // `repository_option` supplies HTTP credentials when its host matches.
  static Result<std::unique_ptr<PullTransport>> Prepare(const std::string& stored_url,
                                                        const std::string& repository_option);

  // The URL to connect to when it differs from the stored one (SSH client settings, a local
  // repository found at the path with ".git" appended).
  const std::optional<std::string>& instance_url() const { return instance_url_; }

  // Sets callbacks, payload, the transport of http(s) remotes and fetch settings on
  // `options`.
  void Attach(git_fetch_options& options);

  // The file system path of the repository that a local remote names; empty for other
  // transports.
  const std::string& local_path() const { return local_path_; }

  // True when the fetch changed at least one reference.
  bool references_updated() const { return references_updated_; }

  PullTransport(const PullTransport&) = delete;
  PullTransport& operator=(const PullTransport&) = delete;

 private:
  PullTransport() = default;

  static int OnCredentials(git_credential** out, const char* url, const char* username_from_url,
                           unsigned int allowed_types, void* payload);
  static int OnCertificate(git_cert* cert, int valid, const char* host, void* payload);
  static int OnUpdateTip(const char* refname, const git_oid* old_id, const git_oid* new_id,
                         void* payload);
  static int OnTransport(git_transport** out, git_remote* owner, void* payload);

  RemoteUrl url_;
  std::optional<std::string> instance_url_;
  std::string local_path_;
  // HTTP: user name and password pairs to offer, in order, when the server asks: the one in
  // the stored URL (older clones), then the configured one.
  std::vector<std::pair<std::string, std::string>> http_credentials_;
  size_t http_credentials_offered_ = 0;
  // SSH: where the connection goes and the known-hosts files that vouch for it.
  std::string ssh_user_;
  std::string ssh_host_;
  int ssh_port_ = 22;
  std::vector<std::string> known_hosts_;
  int ssh_agent_offers_ = 0;
  bool references_updated_ = false;
};

}  // namespace ciconfig::reposync
