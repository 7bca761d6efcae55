#include "reposync/clone_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::reposync {
namespace {

constexpr char kStagingMark[] = ".ciconfig-clone.";
constexpr size_t kSuffixLength = 8;
// The data directory's name as far as it goes into the staging name, which must stay within
// the 255 bytes a file name may have.
constexpr size_t kNameInStaging = 200;
constexpr int kAttempts = 100;

struct Location {
  std::string parent;  // as given ("." for a bare name), so it resolves as the data directory
  std::string name;
};

std::string Join(const std::string& parent, const std::string& name) {
  return parent.back() == '/' ? parent + name : parent + "/" + name;
}

// The data directory's parent and last component; trailing slashes do not count. A path that
// ends in "." or ".." names no entry that a rename could create.
Result<Location> Locate(const std::string& data_dir) {
  std::string path = data_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Location at;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    at.parent = ".";
    at.name = path;
  } else {
    at.parent = slash == 0 ? "/" : path.substr(0, slash);
    at.name = path.substr(slash + 1);
  }
  if (at.name.empty() || at.name == "." || at.name == "..") {
    return PathError("mkdir", data_dir, at.name.empty() ? ENOENT : EINVAL);
  }
  return at;
}

std::string StagingPrefix(const std::string& name) {
  return "." + name.substr(0, kNameInStaging) + kStagingMark;
}

bool IsStagingName(const std::string& entry, const std::string& prefix) {
  if (entry.size() != prefix.size() + kSuffixLength || entry.compare(0, prefix.size(), prefix)) {
    return false;
  }
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    const char c = entry[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's generator the clock still differs between attempts.
    uint64_t seed = std::chrono::steady_clock::now().time_since_epoch().count() ^
                    (static_cast<uint64_t>(getpid()) << 32);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return suffix;
}

// Creates `path` and every missing parent with mode 0755 less the file-creation mask.
Error MakeDirectories(const std::string& path) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0755) == 0) continue;
    int error = errno;
    struct stat st {};
    if (error == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return PathError("mkdir", prefix, error);
  }
  return Error();
}

// True when the open directory `fd` is still the one at `path`: it was neither removed nor
// replaced since it was opened.
bool StillAt(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the directory at `path` (never through a link) and takes its lock without waiting;
// -1 when it is gone, not a directory, or locked by a live process.
int OpenAndLock(const std::string& path, int* lock_error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  *lock_error = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  return fd;
}

}  // namespace

Error PathError(std::string_view operation, const std::string& path, int error) {
  return Error(Error::Code::kPullLocal,
               std::string(operation) + " " + path + ": " + std::strerror(error));
}

StagedClone::StagedClone(std::string data_dir, std::string parent, std::string path, int lock_fd)
    : data_dir_(std::move(data_dir)),
      parent_(std::move(parent)),
      path_(std::move(path)),
      lock_fd_(lock_fd) {}

StagedClone::StagedClone(StagedClone&& other) noexcept
    : data_dir_(std::move(other.data_dir_)),
      parent_(std::move(other.parent_)),
      path_(std::move(other.path_)),
      lock_fd_(other.lock_fd_),
      moved_(other.moved_) {
  other.lock_fd_ = -1;
  other.path_.clear();
}

StagedClone::~StagedClone() {
  // Removed while still locked, so no other run sees it half gone and unlocked.
  if (!moved_ && !path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

Result<StagedClone> StagedClone::Create(const std::string& data_dir) {
  Result<Location> at = Locate(data_dir);
  if (!at.ok()) return at.error();
  const Location& location = at.value();
  if (Error error = MakeDirectories(location.parent); error) return error;
  // The path was not found by following links, yet an entry is there: a link that leads
  // nowhere. It is the user's, and a rename would not follow it.
  struct stat st {};
  if (lstat(data_dir.c_str(), &st) == 0) return PathError("mkdir", data_dir, EEXIST);

  const std::string prefix = Join(location.parent, StagingPrefix(location.name));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string path = prefix + RandomSuffix();
    if (mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return PathError("mkdir", data_dir, errno);
    }
    int lock_error = 0;
    const int fd = OpenAndLock(path, &lock_error);
    if (fd < 0) continue;  // removed by another run that took it for a leftover
    // Another run holds it to remove it, or removed it between the mkdir and the lock: start
    // over under a new name. Where the file system has no locks the clone goes ahead
    // unlocked; only a run started on the same data directory meanwhile could then take it
    // for a leftover.
    if (lock_error == EWOULDBLOCK || !StillAt(fd, path)) {
      close(fd);
      continue;
    }
    return StagedClone(data_dir, location.parent, path, fd);
  }
  return PathError("mkdir", data_dir, EEXIST);
}

Result<bool> StagedClone::MoveIntoPlace() {
  // Without this, a crash of the machine could leave the rename on disk and the files it
  // moved empty: a data directory that looks complete and is not. One call for the whole
  // file system costs far less than a sync per file.
  if (syncfs(lock_fd_) != 0) return PathError("sync", path_, errno);
  int rc = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, data_dir_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without the no-replace flag: a plain rename, which still refuses a
    // directory with anything in it and replaces at most an empty one made a moment ago.
    struct stat st {};
    if (lstat(data_dir_.c_str(), &st) == 0) return false;
    rc = rename(path_.c_str(), data_dir_.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR) return false;
    return PathError("rename " + path_, data_dir_, errno);
  }
  moved_ = true;
  close(lock_fd_);
  lock_fd_ = -1;
  // The rename itself lives in the parent directory.
  const int parent = open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    rc = fsync(parent);
    const int error = errno;
    close(parent);
    if (rc != 0) return PathError("sync", parent_, error);
  }
  return true;
}

void RemoveUnfinishedClones(const std::string& data_dir) {
  Result<Location> at = Locate(data_dir);
  if (!at.ok()) return;
  const std::string prefix = StagingPrefix(at.value().name);
  std::vector<std::string> found;
  if (DIR* dir = opendir(at.value().parent.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (IsStagingName(entry->d_name, prefix)) found.push_back(entry->d_name);
    }
    closedir(dir);
  }
  const cilogger::Logger log = cilogger::Default();
  for (const std::string& name : found) {
    const std::string path = Join(at.value().parent, name);
    int lock_error = 0;
    const int fd = OpenAndLock(path, &lock_error);
    if (fd < 0) continue;
    // Locked: a run still building its clone there. Unlockable: nothing tells a leftover
    // apart, so it stays.
    if (lock_error != 0 || !StillAt(fd, path)) {
      close(fd);
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    close(fd);
    if (ec) {
      log.Warn("failed to remove unfinished clone", "path", path, "error", ec.message());
    } else {
      log.Warn("removed unfinished clone", "path", path);
    }
  }
}

}  // namespace ciconfig::reposync
