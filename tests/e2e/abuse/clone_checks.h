// Checks of a clone after a run was killed or crowded: the problems found, as text for a
// failure message, empty when there are none. A sound clone passes git fsck, has HEAD on
// refs/heads/master at the expected commit with index and work tree equal to it, and holds no
// lock: no git lock file in .git and the program's own lock free to take.
#pragma once

#include <filesystem>
#include <string>

#include "support.h"

namespace ciconfig::testing {

// The git lock files ("*.lock") anywhere in the git directory of `data`, one a line.
inline std::string GitLocksIn(const std::string& data) {
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data + "/.git", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
      found += it->path().string() + "\n";
    }
  }
  return found;
}

// Problems with the locks of the clone at `data`.
inline std::string LockProblems(const std::string& data) {
  std::string problems;
  const std::string git_locks = GitLocksIn(data);
  if (!git_locks.empty()) problems += "git lock files left:\n" + git_locks;
  // flock(1) takes the program's lock as a pull does, and fails at once if anyone holds it.
  const std::string own = data + "/.git/ciconfig-pull-lock";
  if (std::filesystem::exists(own)) {
    const RunResult taken = Run({"flock", "--nonblock", own, "true"});
    if (taken.status != 0) problems += "the clone's lock is held: " + taken.err;
  }
  return problems;
}

// Problems with the clone at `data`, which should be complete at `commit`.
inline std::string CloneProblems(const std::string& data, const std::string& commit) {
  const EnvChanges clean = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", "/nonexistent"}};
  std::string problems;
  const RunResult fsck = Run({"git", "-C", data, "fsck", "--no-progress", "--strict"}, clean);
  if (fsck.status != 0) problems += "fsck: " + fsck.out + fsck.err;
  const RunResult head = Run({"git", "-C", data, "symbolic-ref", "HEAD"}, clean);
  if (head.out != "refs/heads/master\n") problems += "HEAD: " + head.out + head.err;
  const RunResult rev = Run({"git", "-C", data, "rev-parse", "HEAD"}, clean);
  if (rev.out != commit + "\n") problems += "commit: " + rev.out + rev.err;
  const RunResult status = Run({"git", "-C", data, "status", "--porcelain"}, clean);
  if (status.status != 0 || !status.out.empty()) problems += "status: " + status.out + status.err;
  return problems + LockProblems(data);
}

}  // namespace ciconfig::testing
