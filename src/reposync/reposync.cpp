#include "reposync/reposync.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "cilogger/logger.h"
#include "options.h"
#include "reposync/remote_url.h"

namespace ciconfig::reposync {
namespace {

std::string SystemError(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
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
    return Error(SystemError("mkdir", prefix, error));
  }
  return Error();
}

}  // namespace

Error Sync(const Options& options) { return SyncRepository(options.DataDir, options.Repository); }

Error SyncRepository(const std::string& data_dir, const std::string& repository) {
  const cilogger::Logger log = cilogger::Default();
  log.Info("sync local workflows with remote", "data_dir", data_dir, "remote",
           RedactUrl(repository));

  std::optional<Repository> repo;
  struct stat st {};
  bool exists = stat(data_dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    int error = errno;
    log.Error("failed to check stat on file", "path", data_dir);
    return Error(SystemError("stat", data_dir, error));
  }
  if (!exists) {
    log.Info("create directory");
    if (Error error = MakeDirectories(data_dir); error) {
      log.Error("failed to create directory", "path", data_dir);
      return error;
    }
    log.Info("initialize repository");
    Result<Repository> created = Repository::Init(data_dir);
    if (!created.ok()) {
      log.Error("failed to init a repository");
      return created.error();
    }
    repo.emplace(std::move(created).value());
    if (Error error = repo->AddOrigin(repository); error) {
      log.Error("failed to add remote");
      return error;
    }
  } else {
    Result<Repository> opened = Repository::Open(data_dir);
    if (!opened.ok()) {
      log.Error("failed to open local repository");
      return opened.error();
    }
    repo.emplace(std::move(opened).value());
  }

  if (Error error = repo->CheckWorktree(); error) {
    log.Error("failed to open worktree");
    return error;
  }
  log.Info("pull from remote", "url", RedactUrl(repository));
  Result<PullOutcome> outcome = repo->Pull(repository);
  if (!outcome.ok()) {
    log.Error("failed pull");
    return outcome.error();
  }
  if (outcome.value() == PullOutcome::kAlreadyUpToDate) log.Info("already up-to-date");
  return Error();
}

}  // namespace ciconfig::reposync
