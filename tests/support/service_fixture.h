// Pieces for driving the real service: a workflow repository built with the git CLI, a
// stand-in of the CI server's key endpoint, and the service process itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "signer.h"
#include "support.h"

namespace ciconfig::testing {

// A git repository on disk used as the remote ("origin") by local path.
class WorkflowRemote {
 public:
  WorkflowRemote();
  const std::string& path() const { return dir_.path(); }
  // Writes (or, for nullopt, deletes) files relative to the repository and commits.
  void Commit(const std::map<std::string, std::optional<std::string>>& files,
              const std::string& message = "change");
  // Adds symbolic links (path relative to the repository -> target, as written) and commits.
  void CommitLinks(const std::map<std::string, std::string>& links,
                   const std::string& message = "links");
  // Rewrites history: a new root commit with the current files, forced onto main.
  void RewriteHistory();

 private:
  TempDir dir_;
};

// Serves the public key at /api/signature/public-key; can hold replies until Release().
class KeyEndpoint {
 public:
  explicit KeyEndpoint(std::string body, bool held = false);
  ~KeyEndpoint();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until a request arrived (while held); false on time-out.
  bool WaitForRequest(std::chrono::milliseconds timeout);
  void Release();
  // Serves `body` from the next request on, as a CI server does after its key changed.
  void SetBody(std::string body);
  // Answers the next requests with `raw` (a whole HTTP reply) instead; "" goes back to the
  // body.
  void SetRawReply(std::string raw);

 private:
  void Serve();
  std::string body_;       // guarded by mu_
  std::string raw_reply_;  // guarded by mu_
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_;
  bool requested_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One `ciconfig serve` process on a free loopback port; `extra_args` follow the usual ones.
class Service {
 public:
  Service(const std::string& data_dir, const std::string& remote, const std::string& key_url,
          EnvChanges env = {{"PLUGIN_DEBUG", "true"}}, int port = 0,
          const std::vector<std::string>& extra_args = {});
  int port() const { return port_; }
  Process& process() { return *process_; }
  // Waits until the service listens on its port; false on time-out or exit. A port the
  // fixture chose may be taken by another process before the service listens: the service
  // then starts again on another one (port() tells which).
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  int port_;
  bool chosen_port_;
  std::vector<std::string> argv_;
  EnvChanges env_;
  std::unique_ptr<Process> process_;
};

// A signed POST /ciconfig (or `target`) with `body`.
std::optional<HttpReply> SignedPost(int port, const Signer& signer, const std::string& body,
                                    const std::string& target = "/ciconfig");

// The notification step the service appends for `name`, as the build configures it.
std::string NotificationStep(const std::string& name);

// A request body for repository `name` and `event`.
std::string RequestBody(const std::string& name, const std::string& event);

// The same with `configuration` (name and data of each item) as the configuration that the CI
// server already has, its texts escaped as the CI server's encoder escapes them.
std::string RequestBody(const std::string& name, const std::string& event,
                        const std::vector<std::pair<std::string, std::string>>& configuration);

}  // namespace ciconfig::testing
