#include "workflows/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

namespace ciconfig::workflows {
namespace {

// The names of `path` in order, without empty and "." elements.
std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

// The target of the link `name` in `dir`; nullopt with errno set when it is not a link.
std::optional<std::string> ReadLink(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The names that follow the work tree's canonical path in the absolute link target `target`,
// or nullopt when the target does not lie below it. Only a literal spelling counts: the
// leading names must be those of the canonical path, none of them "..".
std::optional<std::deque<std::string>> BelowWorkTree(const std::string& target,
                                                     const std::string& real_path) {
  std::deque<std::string> names = Names(target);
  for (const std::string& expected : Names(real_path)) {
    if (names.empty() || names.front() != expected) return std::nullopt;
    names.pop_front();
  }
  return names;
}

Error Outside(std::string_view display, std::string_view why) {
  std::string message = "open ";
  message += display;
  message += ": ";
  message += why;
  return Error(Error::Code::kOutsideWorkTree, std::move(message));
}

}  // namespace

Error LinkLeavesWorkTree(std::string_view display) {
  return Outside(display, "link target lies outside the work tree");
}

Error LinkEntersGitDirectory(std::string_view display) {
  return Outside(display, "link target lies inside the .git directory");
}

Error WorkTreeError(std::string_view operation, std::string_view path, int err) {
  Error error = SystemError(operation, path, err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV:
    case EIO:
    case EUCLEAN:  // the file system found this file damaged
    case EOVERFLOW:
    case EFBIG:
      return Error(Error::Code::kUnreadable, error.message());
    default:
      return error;
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

Result<std::shared_ptr<const WorkTree>> WorkTree::Open(const std::string& path,
                                                       std::string_view display) {
  UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError("open", display, errno);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return SystemError("open", display, errno);
  return std::shared_ptr<const WorkTree>(new WorkTree(std::move(fd), real));
}

Result<UniqueFd> OpenBeneath(const WorkTree& tree, std::string_view relative, int flags,
                             std::string_view display) {
  // The directories entered below the work tree, outermost first: ".." leaves the innermost,
  // and leaving the work tree itself is refused.
  struct Level {
    UniqueFd fd;
    std::string name;
  };
  std::vector<Level> entered;
  const auto current = [&] { return entered.empty() ? tree.fd() : entered.back().fd.get(); };

  std::deque<std::string> pending = Names(relative);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (entered.empty()) return LinkLeavesWorkTree(display);
      entered.pop_back();
      continue;
    }
    const bool last = pending.empty();
    // O_NOFOLLOW: a link is never followed by the kernel; such an open fails (ELOOP, or
    // ENOTDIR where a directory is asked for) and the link is resolved below instead.
    const int open_flags = last ? flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY
                                : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(openat(current(), name.c_str(), open_flags));
    if (fd.get() >= 0) {
      const std::string_view top = entered.empty() ? std::string_view(name) : entered[0].name;
      if (last) {
        if (top == kGitDirectory) {
          return LinkEntersGitDirectory(display);
        }
        return fd;
      }
      entered.push_back(Level{std::move(fd), name});
      continue;
    }
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) return WorkTreeError("open", display, err);
    std::optional<std::string> target = ReadLink(current(), name);
    if (!target) return WorkTreeError("open", display, err);
    if (++links > kMaxLinksInPath) return WorkTreeError("open", display, ELOOP);
    if (target->empty()) return WorkTreeError("open", display, ENOENT);
    std::deque<std::string> resolved;
    if (target->front() == '/') {
      std::optional<std::deque<std::string>> below = BelowWorkTree(*target, tree.real_path());
      if (!below) return LinkLeavesWorkTree(display);
      entered.clear();
      resolved = std::move(*below);
    } else {
      resolved = Names(*target);
    }
    pending.insert(pending.begin(), resolved.begin(), resolved.end());
  }
  // The path ended in a directory already entered (through "..", or a link to "." or to the
  // work tree itself): open that one.
  UniqueFd fd(openat(current(), ".", flags | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return WorkTreeError("open", display, errno);
  if (!entered.empty() && entered[0].name == kGitDirectory) {
    return LinkEntersGitDirectory(display);
  }
  return fd;
}

}  // namespace ciconfig::workflows
