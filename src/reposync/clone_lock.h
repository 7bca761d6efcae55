// The clone's own lock: every pull holds it while it writes the clone, so that two processes
// of this program (a `sync` or `list` beside `serve`, two replicas on one volume) never write
// one clone at once. It is an flock on the file "ciconfig-pull-lock" in the git directory; the
// file stays there between pulls (a lock file that is removed can be locked by two processes
// at once, one on the removed file). The kernel releases the lock when its holder dies, so a
// kill never leaves it held, and a git lock file found while it is held was left by a process
// that died: RemoveStaleGitLocks removes those.
// Any thread; a lock belongs to the pull that took it.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace ciconfig::reposync {

class CloneLock {
 public:
  // Takes the lock of the clone whose git directory is `git_dir` (ending in '/'), waiting up
  // to `wait` while another process holds it, after one WARN record "wait for data directory
  // in use" that names `data_dir`. Fails with Error::Code::kDataDirInUse when the wait ends.
  // Where the file system cannot lock, the pull goes ahead unlocked after a WARN record:
  // held() is then false.
  static Result<CloneLock> Acquire(const std::string& git_dir, const std::string& data_dir,
                                   std::chrono::milliseconds wait);

  bool held() const { return fd_ >= 0; }

  CloneLock(CloneLock&& other) noexcept;
  CloneLock& operator=(CloneLock&&) = delete;
  CloneLock(const CloneLock&) = delete;
  ~CloneLock();

 private:
  explicit CloneLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the lock files that git and libgit2 leave while they write a clone ("*.lock" at the
// top of the git directory, such as index, config, packed-refs, shallow and HEAD's, below
// refs/ and logs/, and in objects/pack), each with a WARN record "removed stale lock file"
// naming it, and the packs cut short in objects/pack (libgit2's "pack_git2_*", the seeding's
// "tmp_seed_*") with "removed stale temporary file". Call only while holding the clone's lock,
// when no process of this program is writing the clone: such a file is then the leftover of
// one that died. Links are never followed. Never fails; a file that cannot be removed is
// logged ("failed to remove stale file") and the pull meets it.
void RemoveStaleGitLocks(const std::string& git_dir);

}  // namespace ciconfig::reposync
