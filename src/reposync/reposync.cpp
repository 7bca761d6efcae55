#include "reposync/reposync.h"

#include <sys/stat.h>

#include <cerrno>

#include "cilogger/logger.h"
#include "options.h"
#include "reposync/clone_staging.h"
#include "reposync/remote_url.h"

namespace ciconfig::reposync {
namespace {

// Checks the work tree and pulls into `repo`, with the records of both steps.
Error CheckAndPull(Repository& repo, const std::string& repository, const cilogger::Logger& log) {
  if (Error error = repo.CheckWorktree(); error) {
    log.Error("failed to open worktree");
    return error;
  }
  log.Info("pull from remote", "url", RedactUrl(repository));
  Result<PullOutcome> outcome = repo.Pull(repository);
  if (!outcome.ok()) {
    log.Error("failed pull");
    return outcome.error();
  }
  if (outcome.value() == PullOutcome::kAlreadyUpToDate) log.Info("already up-to-date");
  return Error();
}

// The first clone: built in a staging directory beside the data directory and renamed into
// place only once pulled and checked out, so a run killed at any moment leaves no data
// directory or a complete one, never a half-made clone that every later run would refuse.
// A failure removes the staging directory, and the next run starts over. Returns false when
// the data directory appeared meanwhile and this clone was dropped.
Result<bool> CreateClone(const std::string& data_dir, const std::string& repository,
                         const cilogger::Logger& log) {
  log.Info("create directory");
  Result<StagedClone> staged = StagedClone::Create(data_dir);
  if (!staged.ok()) {
    log.Error("failed to create directory", "path", data_dir);
    return staged.error();
  }
  StagedClone& staging = staged.value();
  {
    log.Info("initialize repository");
    Result<Repository> created = Repository::Init(staging.path());
    if (!created.ok()) {
      log.Error("failed to init a repository");
      return created.error();
    }
    Repository& repo = created.value();
    if (Error error = repo.AddOrigin(repository); error) {
      log.Error("failed to add remote");
      return error;
    }
    if (Error error = CheckAndPull(repo, repository, log); error) return error;
  }  // closed before the move: the handle knows the clone by its staging path
  Result<bool> moved = staging.MoveIntoPlace();
  if (!moved.ok()) {
    log.Error("failed to move clone into place", "path", data_dir);
    return moved.error();
  }
  return moved.value();
}

}  // namespace

Error Sync(const Options& options) { return SyncRepository(options.DataDir, options.Repository); }

Error SyncRepository(const std::string& data_dir, const std::string& repository) {
  const cilogger::Logger log = cilogger::Default();
  log.Info("sync local workflows with remote", "data_dir", data_dir, "remote",
           RedactUrl(repository));
  RemoveUnfinishedClones(data_dir);

  struct stat st {};
  bool exists = stat(data_dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    int error = errno;
    log.Error("failed to check stat on file", "path", data_dir);
    return PathError("stat", data_dir, error);
  }
  if (!exists) {
    Result<bool> created = CreateClone(data_dir, repository, log);
    if (!created.ok()) return created.error();
    if (created.value()) return Error();
    // Another run finished its clone first, or the user made the directory: it is opened
    // as any existing data directory is.
    log.Warn("data directory appeared during the clone", "path", data_dir);
  }

  Result<Repository> opened = Repository::Open(data_dir);
  if (!opened.ok()) {
    log.Error("failed to open local repository");
    return opened.error();
  }
  return CheckAndPull(opened.value(), repository, log);
}

}  // namespace ciconfig::reposync
