#include "reposync/git_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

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

Error LastGitError(int code) {
  const git_error* error = git_error_last();
  if (error && error->message && *error->message) return Error(error->message);
  return Error("git error " + std::to_string(code));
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
  return Error("repository " + Quote(absolute) +
               " is owned by another user than the one running the service, and git's "
               "ownership check refuses it; if it is trusted, add it to safe.directory in that "
               "user's git configuration (git config --global --add safe.directory " +
               absolute + ")");
}

}  // namespace ciconfig::reposync
