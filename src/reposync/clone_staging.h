// Where a first clone is built: a hidden staging directory beside the data directory,
// ".<name>.ciconfig-clone.<8 letters or digits>", renamed to the data directory only once the
// clone is complete. A process killed at any moment thus leaves either no data directory or
// a complete clone, and at worst a staging directory that the next run removes. The process
// filling a staging directory holds an exclusive flock on it until it is renamed or removed;
// the kernel drops that lock when the process dies, so an unlocked staging directory is the
// leftover of a run that ended, and a locked one belongs to a run still at work.
// Main thread, before other threads use the data directory.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ciconfig::reposync {

// "mkdir /srv/data: Permission denied": the operation, the path and the system's text for
// `error` (an errno value), as the mirror reports a failed file system call.
Error PathError(std::string_view operation, const std::string& path, int error);

// A locked staging directory for the first clone of one data directory. Removed with
// everything in it when destroyed, unless it was moved into place.
class StagedClone {
 public:
  // Creates the data directory's missing parents and an empty staging directory beside it,
  // each with mode 0755 less the file-creation mask, the mode the data directory keeps. A
  // failure names the data directory, as creating it in place would.
  static Result<StagedClone> Create(const std::string& data_dir);

  // The directory to build the clone in (the data directory's parent as given, joined with
  // the staging name).
  const std::string& path() const { return path_; }

  // Writes everything in the staging directory to stable storage, then renames it to the
  // data directory and makes the rename durable. Returns false, leaving the staging directory
  // to the destructor, when the data directory appeared meanwhile (another run's clone, or a
  // directory the user made): it is never replaced.
  Result<bool> MoveIntoPlace();

  StagedClone(StagedClone&& other) noexcept;
  StagedClone& operator=(StagedClone&&) = delete;
  StagedClone(const StagedClone&) = delete;
  ~StagedClone();

 private:
  StagedClone(std::string data_dir, std::string parent, std::string path, int lock_fd);

  std::string data_dir_;
  std::string parent_;
  std::string path_;
  int lock_fd_ = -1;  // the open staging directory, flock-ed; -1 once released
  bool moved_ = false;
};

// Removes the staging directories beside `data_dir` that no live process holds: leftovers of
// runs killed while cloning. Only directories (never links) whose names this program gives
// are touched, and nothing they link to. Logs a WARN record for each one removed or failed;
// never fails the run.
void RemoveUnfinishedClones(const std::string& data_dir);

}  // namespace ciconfig::reposync
