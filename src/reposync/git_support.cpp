#include "reposync/git_support.h"

#include <mutex>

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

}  // namespace ciconfig::reposync
