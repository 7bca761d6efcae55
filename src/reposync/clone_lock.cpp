#include "reposync/clone_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::reposync {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLockName[] = "ciconfig-pull-lock";
constexpr std::string_view kGitLockSuffix = ".lock";
// Names of files in objects/pack that exist only while a pack is received or copied: libgit2's
// indexer and the seeding of a first clone from a local remote write under them, then rename.
constexpr std::string_view kPackTemporaries[] = {"pack_git2_", "tmp_seed_"};

bool EndsWithLockSuffix(const std::string& name) {
  return name.size() > kGitLockSuffix.size() &&
         name.compare(name.size() - kGitLockSuffix.size(), kGitLockSuffix.size(), kGitLockSuffix) ==
             0;
}

// Opens the lock file, making it when it is missing; never through a link. Write access is
// what an exclusive lock needs on NFS; a clone that cannot be written can still be locked.
int OpenLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// "60 s", or "300 ms" for a wait of less than whole seconds.
std::string Duration(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

bool IsRegularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace

CloneLock::CloneLock(CloneLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

CloneLock::~CloneLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

Result<CloneLock> CloneLock::Acquire(const std::string& git_dir, const std::string& data_dir,
                                     std::chrono::milliseconds wait) {
  const cilogger::Logger log = cilogger::Default();
  const std::string path = git_dir + kLockName;
  const int fd = OpenLockFile(path);
  if (fd < 0) {
    log.Warn("failed to lock data directory", "error", SystemError("open", path, errno));
    return CloneLock(-1);
  }
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(5);
  bool waiting = false;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      // A file system without locks: nothing tells another writer apart, so nothing is
      // taken for a leftover either.
      close(fd);
      log.Warn("failed to lock data directory", "error", SystemError("flock", path, error));
      return CloneLock(-1);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      close(fd);
      return Error(Error::Code::kDataDirInUse,
                   "data directory " + data_dir + " is in use by another process: its lock " +
                       path + " was not released within " + Duration(wait));
    }
    if (!waiting) {
      waiting = true;
      log.Warn("wait for data directory in use", "data_dir", data_dir);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  return CloneLock(fd);
}

void RemoveStaleGitLocks(const std::string& git_dir) {
  std::vector<fs::path> locks;
  std::vector<fs::path> temporaries;
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsRegularFile(*it) && EndsWithLockSuffix(it->path().filename().string())) {
      locks.push_back(it->path());
    }
  }
  for (const char* below : {"refs", "logs"}) {
    ec.clear();
    for (fs::recursive_directory_iterator it(git_dir + below, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (IsRegularFile(*it) && EndsWithLockSuffix(it->path().filename().string())) {
        locks.push_back(it->path());
      }
    }
  }
  // A pack cut short can be as large as the whole fetch: a run killed over and over must not
  // fill the disk with them.
  ec.clear();
  for (fs::directory_iterator it(git_dir + "objects/pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!IsRegularFile(*it)) continue;
    const std::string name = it->path().filename().string();
    if (EndsWithLockSuffix(name)) {
      locks.push_back(it->path());
    } else if (std::any_of(std::begin(kPackTemporaries), std::end(kPackTemporaries),
                           [&](std::string_view prefix) { return name.rfind(prefix, 0) == 0; })) {
      temporaries.push_back(it->path());
    }
  }
  const cilogger::Logger log = cilogger::Default();
  const auto remove = [&](const fs::path& path, const char* removed) {
    if (unlink(path.c_str()) == 0) {
      log.Warn(removed, "path", path.string());
    } else if (errno != ENOENT) {
      log.Warn("failed to remove stale file", "error", SystemError("unlink", path.string(), errno));
    }
  };
  for (const fs::path& path : locks) remove(path, "removed stale lock file");
  for (const fs::path& path : temporaries) remove(path, "removed stale temporary file");
}

}  // namespace ciconfig::reposync
