// Workflow files that cannot be read, one of each kind a commit or a local tree can hold, made
// in one action directory for the tests of the cache, the check and the listing; and a guard
// that keeps a test from blocking for good on a FIFO that the code under test opens for
// reading. Header only; the guard's thread is joined by its destructor.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace ciconfig::testing {

// The most a workflow file may hold: 4 MiB.
inline constexpr size_t kLargestWorkflow = 4 << 20;

// A workflow that opts into the notification step and holds exactly `size` bytes (at least 64).
inline std::string WorkflowOfSize(size_t size) {
  std::string text = "steps:\n  - name: build\n#";
  text.append(size - text.size() - 1, '#');
  text += '\n';
  return text;
}

struct UnreadableFile {
  std::string name;
  // The error's text is "<operation> <path>: <reason>".
  std::string operation;
  std::string reason;
};

// Makes, in `dir` (an action directory), one workflow file of each unreadable kind, and
// beside them "largest.yaml" of exactly kLargestWorkflow bytes and "chain-40.yaml", a chain
// of 40 links to it, which are both readable.
inline std::vector<UnreadableFile> MakeUnreadableFiles(const std::string& dir) {
  MakeDirs(dir);
  auto link = [&](const std::string& target, const std::string& name) {
    EXPECT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
  };
  WriteFile(dir + "/largest.yaml", WorkflowOfSize(kLargestWorkflow));
  WriteFile(dir + "/oversized.yaml", WorkflowOfSize(kLargestWorkflow + 1));
  link("missing.yaml", "dangling.yaml");
  link(".", "to-directory.yaml");
  link("to-itself.yaml", "to-itself.yaml");
  link("fifo.yaml", "to-fifo.yaml");
  // chain-40.yaml -> link-39 -> ... -> link-1 -> largest.yaml: 40 links in all; chain-41.yaml
  // puts one more in front.
  link("largest.yaml", "link-1");
  for (int i = 2; i < 40; ++i) link("link-" + std::to_string(i - 1), "link-" + std::to_string(i));
  link("link-39", "chain-40.yaml");
  link("chain-40.yaml", "chain-41.yaml");
  EXPECT_EQ(mkfifo((dir + "/fifo.yaml").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/socket.yaml";
  EXPECT_LT(socket_path.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(sock);
  return {
      {"chain-41.yaml", "open", "too many levels of symbolic links"},
      {"dangling.yaml", "open", "no such file or directory"},
      {"fifo.yaml", "read", "not a regular file"},
      {"oversized.yaml", "read", "larger than 4 MiB, the most a workflow file may hold"},
      {"socket.yaml", "open", "no such device or address"},
      {"to-directory.yaml", "read", "is a directory"},
      {"to-fifo.yaml", "read", "not a regular file"},
      {"to-itself.yaml", "open", "too many levels of symbolic links"},
  };
}

// While alive, makes sure no reader stays blocked opening the FIFOs at `paths`: after a grace
// period it opens each for writing now and then, which releases a reader blocked in open (the
// reader then reads end of file). released() says whether that ever happened; code that opens
// workflow files without blocking never needs it.
class FifoGuard {
 public:
  explicit FifoGuard(std::vector<std::string> paths,
                     std::chrono::milliseconds grace = std::chrono::seconds(5))
      : paths_(std::move(paths)), thread_([this, grace] { Watch(grace); }) {}
  ~FifoGuard() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  bool released() const { return released_.load(); }

 private:
  void Watch(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, grace, [this] { return stop_; })) return;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
      for (const std::string& path : paths_) {
        // Succeeds only while a reader has the FIFO open (or is blocked opening it).
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        released_ = true;
        close(fd);
      }
    }
  }

  std::vector<std::string> paths_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace ciconfig::testing
