// Repository synchronisation: creates or opens the local clone in the data directory and
// pulls from its remote "origin". A first clone appears in the data directory only once
// complete (see clone_staging.h). The open-and-pull half is shared with the periodic refresh.
// Pulls of two processes on one clone take turns (see clone_lock.h).
// Holds no state between calls; a Repository belongs to the thread that opened it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "options.h"

namespace ciconfig::reposync {

// Brings the clone at options.DataDir up to date with options.Repository.
Error Sync(const Options& options);
// The same for explicit arguments.
Error SyncRepository(const std::string& data_dir, const std::string& repository);

// How long a pull waits for another process to release the clone: longer than any pull that
// moves a clone along (seconds, even for thousands of files), short enough that a run beside
// a stuck one fails within a minute instead of hanging with it.
inline constexpr std::chrono::seconds kCloneLockWait{60};
// Whether the clone at `data_dir` can be served as it is, without a pull: a non-bare
// repository whose HEAD names a commit, with no checkout left unfinished. The error says what
// is missing.
Error CheckCompleteClone(const std::string& data_dir);

enum class PullOutcome { kChangesApplied, kAlreadyUpToDate };

// An open clone; closed (every file released) when destroyed.
class Repository {
 public:
  // Opens the repository at `data_dir` itself; parent directories are never searched.
  static Result<Repository> Open(const std::string& data_dir);
  // Creates a new, empty non-bare repository in the existing directory `data_dir`, its HEAD
  // on "refs/heads/master" whatever the user's default branch setting says.
  static Result<Repository> Init(const std::string& data_dir);
  // Adds the remote "origin" with `url` and the default fetch refspec. The password of an
  // http(s) URL is not stored; pulls take it from the repository option instead.
  Error AddOrigin(const std::string& url);
  // Fails with "worktree not available in a bare repository" for a bare repository.
  Error CheckWorktree() const;
  // Pulls from "origin". `repository_option` is the configured repository URL, the source of
  // credentials when its host matches the stored remote URL. Holds the clone's lock while it
  // writes (see clone_lock.h): waits up to `lock_wait` for another process to release it and
  // then fails with Error::Code::kDataDirInUse; once it holds the lock, removes the git lock
  // files that a killed process left. A path of the commit that the work tree cannot hold is
  // left out of it, with a WARN record (see checkout_paths.h). Tags are fetched with the
  // branches and force-updated, so a tag moved upstream moves in the clone. `listed`, when
  // given, receives the names of the branches and tags ("refs/heads/main", "refs/tags/v1") that
  // the remote listed, once the fetch has listed them.
  Result<PullOutcome> Pull(const std::string& repository_option,
                           std::chrono::milliseconds lock_wait = kCloneLockWait,
                           std::vector<std::string>* listed = nullptr);

  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  ~Repository();

 private:
  struct Impl;
  explicit Repository(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ciconfig::reposync
