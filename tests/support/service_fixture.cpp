#include "service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace ciconfig::testing {

namespace {
const EnvChanges kGitEnv = {
    {"GIT_AUTHOR_NAME", "test"},    {"GIT_AUTHOR_EMAIL", "test@localhost"},
    {"GIT_COMMITTER_NAME", "test"}, {"GIT_COMMITTER_EMAIL", "test@localhost"},
    {"GIT_CONFIG_NOSYSTEM", "1"},   {"HOME", "/nonexistent"}};
}  // namespace

WorkflowRemote::WorkflowRemote() { Shell("git -C " + path() + " init -q -b main", kGitEnv); }

void WorkflowRemote::Commit(const std::map<std::string, std::optional<std::string>>& files,
                            const std::string& message) {
  for (const auto& [name, content] : files) {
    if (content) {
      WriteFile(dir_ / name, *content);
    } else {
      std::filesystem::remove(dir_ / name);
    }
  }
  Shell("git -C " + path() + " add -A && git -C " + path() + " commit -q --allow-empty -m '" +
            message + "'",
        kGitEnv);
}

void WorkflowRemote::CommitLinks(const std::map<std::string, std::string>& links,
                                 const std::string& message) {
  for (const auto& [name, target] : links) {
    const std::filesystem::path link = dir_ / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
  }
  Commit({}, message);
}

void WorkflowRemote::RewriteHistory() {
  Shell("cd " + path() +
            " && git checkout -q --orphan rewritten && git add -A && git commit -q -m rewritten"
            " && git branch -q -D main && git branch -q -m main",
        kGitEnv);
}

KeyEndpoint::KeyEndpoint(std::string body, bool held) : body_(std::move(body)), held_(held) {
  const LoopbackListener listener = ListenOnLoopback();
  listen_fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { Serve(); });
}

KeyEndpoint::~KeyEndpoint() {
  stop_ = true;
  Release();
  thread_.join();
  close(listen_fd_);
}

bool KeyEndpoint::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return requested_; });
}

void KeyEndpoint::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void KeyEndpoint::SetBody(std::string body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

void KeyEndpoint::SetRawReply(std::string raw) {
  std::lock_guard lock(mu_);
  raw_reply_ = std::move(raw);
}

void KeyEndpoint::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 5000) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string body;
    std::string raw;
    {
      std::unique_lock lock(mu_);
      requested_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !held_; });
      body = body_;
      raw = raw_reply_;
    }
    const bool wanted = head.rfind("GET /api/signature/public-key ", 0) == 0;
    std::string reply = raw;
    if (reply.empty()) {
      reply = wanted ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body
                     : std::string(
                           "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                           "Connection: close\r\n\r\n");
    }
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(fd);
  }
}

Service::Service(const std::string& data_dir, const std::string& remote, const std::string& key_url,
                 EnvChanges env, int port, const std::vector<std::string>& extra_args)
    : port_(port != 0 ? port : FreePort()), chosen_port_(port == 0), env_(std::move(env)) {
  argv_ = {BinaryPath(),       "serve",        "--data-dir",
           data_dir,           "--repository", remote,
           "--woodpecker-url", key_url,        "-H",
           "127.0.0.1",        "-p",           std::to_string(port_)};
  argv_.insert(argv_.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>(argv_, env_);
}

bool Service::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int restarts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->running()) {
      const bool could_not_listen =
          process_->out().find("HTTP server has been failed") != std::string::npos;
      if (!chosen_port_ || !could_not_listen || restarts == 3) return false;
      ++restarts;
      port_ = FreePort();
      *(std::find(argv_.begin(), argv_.end(), "-p") + 1) = std::to_string(port_);
      process_ = std::make_unique<Process>(argv_, env_);
      continue;
    }
    // A port that accepts connections may be another process's: this one must hold it.
    if (WaitForPort(port_, std::chrono::milliseconds(100)) && ListensOn(process_->pid(), port_)) {
      return true;
    }
  }
  return false;
}

std::optional<HttpReply> SignedPost(int port, const Signer& signer, const std::string& body,
                                    const std::string& target) {
  return HttpRequest(port, "POST", target, signer.Headers(target, body), body);
}

std::string NotificationStep(const std::string& name) {
  return std::string("\n") + "  - name: Send notification\n" +
         "    image: " CICONFIG_NOTIFY_IMAGE "\n" + "    pull: true\n" + "    when:\n" +
         "      status: [\"failure\"]\n" + "    settings:\n" + "      debug: true\n" +
         "      ntfy_hostname: " CICONFIG_NOTIFY_URL "\n" + "      ntfy_token:\n" +
         "        from_secret: ntfy-token\n" + "      message: \"Workflow '" + name +
         "' is failed!\"\n" + "      title: \"Workflow error\"\n" + "      topic:\n" +
         "        from_secret: ntfy-topic-name\n";
}

std::string RequestBody(const std::string& name, const std::string& event) {
  return RequestBody(name, event, {});
}

namespace {

// A JSON string with quotation marks, backslashes and control characters escaped, and every
// other byte as it is.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string RequestBody(const std::string& name, const std::string& event,
                        const std::vector<std::pair<std::string, std::string>>& configuration) {
  std::string items;
  for (const auto& [item_name, data] : configuration) {
    if (!items.empty()) items += ',';
    items += "{\"name\":" + JsonText(item_name) + ",\"data\":" + JsonText(data) + "}";
  }
  return R"({"repo":{"owner":"acme","name":")" + name + R"("},"pipeline":{"event":")" + event +
         R"("},"netrc":{"machine":"","login":"","password":"","type":""},"configuration":[)" +
         items + "]}";
}

}  // namespace ciconfig::testing
