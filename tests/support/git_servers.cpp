#include "git_servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace ciconfig::testing {
namespace {

using namespace std::chrono_literals;

const EnvChanges& GitEnv() {
  static const EnvChanges env = {
      {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Test"},        {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
      {"GIT_COMMITTER_NAME", "Test"},     {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
      {"GIT_TERMINAL_PROMPT", "0"}};
  return env;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline) {
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::unique_ptr<Process> StartListening(const std::vector<std::string>& argv, int port) {
  auto process = std::make_unique<Process>(argv);
  if (!WaitForPort(port, 15s)) {
    ADD_FAILURE() << argv[0] << " did not listen on " << port << ": " << process->err();
  }
  return process;
}

}  // namespace

std::string Git(const std::string& args) { return Trim(Shell("git " + args, GitEnv())); }

UpstreamRepo::UpstreamRepo(const std::string& dir, const std::string& name)
    : bare_(dir + "/" + name), work_(dir + "/" + name + ".work") {
  Git("init -q --bare -b main " + bare_);
  Git("init -q -b main " + work_);
  Git("-C " + work_ + " remote add origin " + bare_);
}

std::string UpstreamRepo::Commit(const std::map<std::string, std::optional<std::string>>& files,
                                 const std::string& branch) {
  Git("-C " + work_ + " checkout -q -B " + branch);
  for (const auto& [name, content] : files) {
    const std::string file = work_ + "/" + name;
    if (content) {
      MakeDirs(std::filesystem::path(file).parent_path().string());
      WriteFile(file, *content);
    } else {
      std::filesystem::remove(file);
    }
  }
  Git("-C " + work_ + " add -A");
  Git("-C " + work_ + " commit -q --allow-empty -m 'change " + std::to_string(++counter_) + "'");
  Git("-C " + work_ + " push -q origin " + branch);
  return Git("-C " + work_ + " rev-parse HEAD");
}

std::string UpstreamRepo::RewriteTip(const std::string& branch) {
  Git("-C " + work_ + " checkout -q " + branch);
  Git("-C " + work_ + " commit -q --amend --allow-empty -m 'rewritten " +
      std::to_string(++counter_) + "'");
  Git("-C " + work_ + " push -q -f origin " + branch);
  return Git("-C " + work_ + " rev-parse HEAD");
}

void UpstreamRepo::Tag(const std::string& name, const std::string& branch) {
  Git("-C " + work_ + " tag -a -m " + name + " " + name + " " + branch);
  Git("-C " + work_ + " push -q origin " + name);
}

GitDaemon::GitDaemon(const std::string& root, int port) : port_(port != 0 ? port : FreePort()) {
  process_ = StartListening({"git", "daemon", "--reuseaddr", "--export-all", "--base-path=" + root,
                             "--listen=127.0.0.1", "--port=" + std::to_string(port_), root},
                            port_);
}

std::string GitDaemon::Url(const std::string& repo) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

TestCertificates::TestCertificates(const std::string& dir)
    : ca(dir + "/ca.pem"), cert(dir + "/server.pem"), key(dir + "/server.key") {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  Shell("cd " + dir + " && openssl req -x509" + ec +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=ciconfig-test-ca 2>/dev/null");
  Shell("cd " + dir + " && openssl req" + ec +
        "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null");
  WriteFile(dir + "/server.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  Shell("cd " + dir +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext 2>/dev/null");
}

HttpGitServer::HttpGitServer(const std::string& root, HttpGitServerOptions options)
    : port_(FreePort()), tls_(options.tls != nullptr) {
  WriteFile(logs_ / "requests", "");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   SourceDir() + "/tests/support/git_http_server.py",
                                   "--root",
                                   root,
                                   "--port",
                                   std::to_string(port_),
                                   "--log",
                                   logs_ / "requests"};
  if (!options.user.empty()) {
    argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
  }
  if (options.tls)
    argv.insert(argv.end(), {"--cert", options.tls->cert, "--key", options.tls->key});
  if (!options.proxy_user.empty()) {
    argv.insert(argv.end(),
                {"--proxy-user", options.proxy_user, "--proxy-password", options.proxy_password});
  }
  process_ = StartListening(argv, port_);
}

std::string HttpGitServer::Url(const std::string& repo, const std::string& userinfo) const {
  return RouteUrl("git/" + repo, userinfo);
}

std::string HttpGitServer::RouteUrl(const std::string& route, const std::string& userinfo) const {
  std::string host = tls_ ? "localhost" : "127.0.0.1";
  return std::string(tls_ ? "https" : "http") + "://" + (userinfo.empty() ? "" : userinfo + "@") +
         host + ":" + std::to_string(port_) + "/" + route;
}

std::string HttpGitServer::StatusUrl(int status) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/status/" + std::to_string(status) +
         "/repo.git";
}

std::string HttpGitServer::RequestLog() const { return ReadFile(logs_ / "requests"); }

SshServer::SshServer() : port_(FreePort()), agent_socket_(dir_ / "agent.sock") {
  MakeDirs("/run/sshd");  // sshd's privilege separation directory
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key"));
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "client_key"));
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "other_key"));
  Shell("cp " + (dir_ / "client_key.pub") + " " + (dir_ / "authorized_keys"));
  WriteFile(dir_ / "sshd_config", "Port " + std::to_string(port_) +
                                      "\nListenAddress 127.0.0.1\n"
                                      "HostKey " +
                                      (dir_ / "host_key") +
                                      "\n"
                                      "PidFile " +
                                      (dir_ / "sshd.pid") +
                                      "\n"
                                      "AuthorizedKeysFile " +
                                      (dir_ / "authorized_keys") +
                                      "\n"
                                      "PermitRootLogin prohibit-password\n"
                                      "AllowUsers root@127.0.0.1\n"
                                      "PubkeyAuthentication yes\n"
                                      "PasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\n"
                                      "UsePAM no\n"
                                      "StrictModes no\n"
                                      "LogLevel ERROR\n");
  agent_ =
      std::make_unique<Process>(std::vector<std::string>{"ssh-agent", "-D", "-a", agent_socket_});
  if (!WaitForFile(agent_socket_, 10s)) ADD_FAILURE() << "ssh-agent did not start";
  Shell("ssh-add -q " + (dir_ / "client_key") + " 2>/dev/null", {{"SSH_AUTH_SOCK", agent_socket_}});
  sshd_ = StartListening({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"}, port_);
}

std::string SshServer::WriteKnownHosts(const std::string& path, bool hashed) const {
  WriteFile(path, "[127.0.0.1]:" + std::to_string(port_) + " " + ReadFile(dir_ / "host_key.pub"));
  if (hashed) Shell("ssh-keygen -q -H -f " + path + " >/dev/null 2>&1 && rm -f " + path + ".old");
  return path;
}

std::string SshServer::WriteWrongKnownHosts(const std::string& path) const {
  WriteFile(path, "[127.0.0.1]:" + std::to_string(port_) + " " + ReadFile(dir_ / "other_key.pub"));
  return path;
}

}  // namespace ciconfig::testing
