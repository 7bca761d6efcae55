// Opening files of the work tree without ever leaving it. Whoever can push to the workflow
// repository decides where its symbolic links point; this unit makes sure such a link can
// lead to another file of the work tree but never to the host's files (the service's
// environment in /proc, credentials, the clone's own .git directory).
// Stateless; any thread may call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace ciconfig::workflows {

// The clone's own directory in the work tree, which no link may lead into.
inline constexpr std::string_view kGitDirectory = ".git";

// As many links as the kernel follows in one path before it gives up with ELOOP.
inline constexpr int kMaxLinksInPath = 40;

// The refusals of a link, with Code::kOutsideWorkTree: "open <display>: link target lies
// outside the work tree", "... lies inside the .git directory".
Error LinkLeavesWorkTree(std::string_view display);
Error LinkEntersGitDirectory(std::string_view display);

// A file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The directory that paths are resolved under: an open descriptor and its canonical path.
class WorkTree {
 public:
  // Opens the directory at `path`, following links (where the work tree lives is the
  // operator's choice). Errors read "open <display>: <reason>".
  static Result<std::shared_ptr<const WorkTree>> Open(const std::string& path,
                                                      std::string_view display);

  int fd() const { return fd_.get(); }
  const std::string& real_path() const { return real_path_; }

 private:
  WorkTree(UniqueFd fd, std::string real_path)
      : fd_(std::move(fd)), real_path_(std::move(real_path)) {}
  UniqueFd fd_;
  std::string real_path_;
};

// The system's error `err` of `operation` on the file or directory `path` of the work tree
// ("open /x/workflows/a.yaml: no such file or directory"). Its code is Code::kUnreadable when
// `err` is a property of that file or directory, which a commit or a local change can cause
// (it does not exist, a link loop, no permission, not what was asked for, an I/O error), and
// Code::kFailed when it is a condition of the process or the system (no descriptors or memory
// left, an interrupted call), which says nothing about the tree.
Error WorkTreeError(std::string_view operation, std::string_view path, int err);

// Opens `relative` (names separated by "/") below the work tree with `flags` (O_RDONLY,
// possibly with O_DIRECTORY). Every symbolic link on the way is resolved here, one name at a
// time, each opened relative to the directory reached so far without following links, so a
// link swapped in between a check and an open cannot lead elsewhere. A link may point to any
// place below the work tree, by a relative target or by an absolute one that spells out the
// work tree's canonical path. The result is refused, with Code::kOutsideWorkTree and without
// being opened, when resolution climbs above the work tree, an absolute target lies outside
// it, or the place reached lies inside the work tree's ".git". Other failures are the
// system's, as an open of the whole path would report them (WorkTreeError); more than 40
// links on the way fail as a link loop does. `display` names the file in
// error texts ("open <display>: ...").
Result<UniqueFd> OpenBeneath(const WorkTree& tree, std::string_view relative, int flags,
                             std::string_view display);

}  // namespace ciconfig::workflows
