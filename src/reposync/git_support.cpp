#include "reposync/git_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "common/quote.h"
#include "reposync/socket_stream.h"

namespace ciconfig::reposync {

void EnsureGitStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    RegisterSocketStream();
  });
}

Result<std::string> RepositoryDirectory(git_repository* repo, git_repository_item_t item) {
  git_buf buf = GIT_BUF_INIT;
  const int rc = git_repository_item_path(&buf, repo, item);
  if (rc < 0) return LastGitError(rc);
  std::string path(buf.ptr, buf.size);
  git_buf_dispose(&buf);
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

Result<CommitAndTree> LookupCommit(git_repository* repo, const git_oid& id) {
  git_commit* raw_commit = nullptr;
  int rc = git_commit_lookup(&raw_commit, repo, &id);
  GitCommitPtr commit(raw_commit);
  if (rc < 0) return LastGitError(rc);
  git_tree* raw_tree = nullptr;
  rc = git_commit_tree(&raw_tree, commit.get());
  GitTreePtr tree(raw_tree);
  if (rc < 0) return LastGitError(rc);
  return CommitAndTree{std::move(commit), std::move(tree)};
}

namespace {

// The error that a callback or stream of ours raised last on this thread. libgit2 keeps only
// the text of an error, so the code travels beside it.
thread_local Error raised;

// The code of a libgit2 error of class `klass` returned as `rc`.
Error::Code CodeOf(int rc, int klass) {
  if (rc == GIT_EAUTH || rc == GIT_ECERTIFICATE) return Error::Code::kPullAuthentication;
  switch (klass) {
    case GIT_ERROR_NET:
    case GIT_ERROR_SSH:  // the handshake and the channel; refused keys come back as GIT_EAUTH
      return Error::Code::kPullUnreachable;
    case GIT_ERROR_NOMEMORY:
    case GIT_ERROR_OS:
    case GIT_ERROR_REFERENCE:
    case GIT_ERROR_ODB:
    case GIT_ERROR_INDEX:
    case GIT_ERROR_CONFIG:
    case GIT_ERROR_REPOSITORY:
    case GIT_ERROR_CHECKOUT:
    case GIT_ERROR_FILESYSTEM:
      return Error::Code::kPullLocal;
    default:
      return Error::Code::kFailed;
  }
}

}  // namespace

Error LastGitError(int code) {
  const git_error* error = git_error_last();
  Error raised_here = std::exchange(raised, Error());
  if (error && error->message && *error->message) {
    // The library passed our error up unchanged: it keeps its code.
    if (raised_here && raised_here.message() == error->message) return raised_here;
    return Error(CodeOf(code, error->klass), error->message);
  }
  return Error(CodeOf(code, GIT_ERROR_NONE), "git error " + std::to_string(code));
}

int RaiseGitError(int klass, const Error& error, int rc) {
  git_error_set_str(klass, error.message().c_str());
  raised = error;
  return rc;
}

namespace {

// Whether `path` is owned by another user than this process's. libgit2 1.5 trusts no other
// owner, root included: a repository that root made is refused to the service's own user.
bool OwnedByAnotherUser(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return st.st_uid != geteuid();
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool RefusedForOwner(int rc, const std::string& path) {
  if (rc == GIT_EOWNER) return true;
  if (rc != GIT_ENOTFOUND) return false;
  // A work tree with its git directory, or a bare repository.
  if (IsDirectory(path + "/.git")) {
    return OwnedByAnotherUser(path) || OwnedByAnotherUser(path + "/.git");
  }
  return IsDirectory(path + "/objects") && IsDirectory(path + "/refs") && OwnedByAnotherUser(path);
}

Error OwnershipRefused(const std::string& path) {
  // safe.directory matches the absolute path as written, without a trailing separator.
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) absolute = path;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  return Error(Error::Code::kPullLocal,
               "repository " + Quote(absolute) +
                   " is owned by another user than the one running the service, and git's "
                   "ownership check refuses it; if it is trusted, add it to safe.directory in that "
                   "user's git configuration (git config --global --add safe.directory " +
                   absolute + ")");
}

}  // namespace ciconfig::reposync
