// Git fixtures for tests: an upstream repository driven with the git CLI, and real git
// servers on loopback (git daemon, smart HTTP(S) through git http-backend, sshd with a
// throwaway agent key). Each server is stopped by its destructor; every wait has a limit.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support.h"

namespace ciconfig::testing {

// The git CLI with no user or system configuration and fixed identities.
std::string Git(const std::string& args);

// A bare repository `<dir>/<name>` whose HEAD is "refs/heads/main", fed from a work clone.
class UpstreamRepo {
 public:
  UpstreamRepo(const std::string& dir, const std::string& name = "upstream.git");
  const std::string& path() const { return bare_; }
  // Writes `files` (nullopt removes one) on `branch`, commits and pushes; the new commit id.
  std::string Commit(const std::map<std::string, std::optional<std::string>>& files,
                     const std::string& branch = "main");
  // Replaces the tip of `branch` by a commit that does not descend from it (forced push).
  std::string RewriteTip(const std::string& branch = "main");
  // Tags the tip of `branch` with an annotated tag and pushes it.
  void Tag(const std::string& name, const std::string& branch = "main");

 private:
  std::string bare_;
  std::string work_;
  int counter_ = 0;
};

// `git daemon` exporting every repository below `root` on 127.0.0.1, on `port` (a free one
// when 0), so that a daemon stopped and started again is the same remote.
class GitDaemon {
 public:
  explicit GitDaemon(const std::string& root, int port = 0);
  std::string Url(const std::string& repo) const;
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<Process> process_;
};

// A throwaway certificate authority and a server certificate for localhost/127.0.0.1.
struct TestCertificates {
  explicit TestCertificates(const std::string& dir);
  std::string ca;    // PEM of the authority
  std::string cert;  // server certificate, signed by the authority
  std::string key;
};

struct HttpGitServerOptions {
  std::string user;  // Basic authentication required when set
  std::string password;
  const TestCertificates* tls = nullptr;  // https when set
  // As a proxy, Basic proxy authentication required when set (407 without it).
  std::string proxy_user = {};
  std::string proxy_password = {};
};

// Smart HTTP through git http-backend; /git/<repo> serves `root`/<repo>, /status/<code>/...
// answers that status, and tests/support/git_http_server.py lists further routes (bodies of
// a given size, redirects). It also serves as a forward and a CONNECT proxy. Requests are
// logged for inspection.
class HttpGitServer {
 public:
  HttpGitServer(const std::string& root, HttpGitServerOptions options = {});
  // The repository's URL; `userinfo` ("user:password") is placed before the host when given.
  std::string Url(const std::string& repo, const std::string& userinfo = "") const;
  // The URL of `route` (a path without its leading slash) on this server, with `userinfo`.
  std::string RouteUrl(const std::string& route, const std::string& userinfo = "") const;
  std::string StatusUrl(int status) const;
  int port() const { return port_; }
  // One line per request: "<METHOD> <target> auth=<Authorization or ->", and for proxied
  // requests " proxy_auth=<Proxy-Authorization or ->".
  std::string RequestLog() const;

 private:
  TempDir logs_;
  int port_;
  bool tls_;
  std::unique_ptr<Process> process_;
};

// sshd on 127.0.0.1 with a host key of its own, accepting root with one key that a throwaway
// ssh-agent holds.
class SshServer {
 public:
  SshServer();
  int port() const { return port_; }
  const std::string& agent_socket() const { return agent_socket_; }
  // A known_hosts file listing this server's key as "[127.0.0.1]:port"; hashed on request.
  std::string WriteKnownHosts(const std::string& path, bool hashed = false) const;
  // A known_hosts file that lists another key for this server.
  std::string WriteWrongKnownHosts(const std::string& path) const;

 private:
  TempDir dir_;
  int port_;
  std::string agent_socket_;
  std::unique_ptr<Process> agent_;
  std::unique_ptr<Process> sshd_;
};

}  // namespace ciconfig::testing
