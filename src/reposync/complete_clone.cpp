// Whether a clone can be served without the pull that failed: its work tree must be the tree
// of one commit, as a finished pull leaves it.
#include "reposync/checkout_journal.h"
#include "reposync/git_support.h"
#include "reposync/reposync.h"

namespace ciconfig::reposync {

Error CheckCompleteClone(const std::string& data_dir) {
  EnsureGitStarted();
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, data_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  const GitRepositoryPtr repo(raw);
  if (RefusedForOwner(rc, data_dir)) return OwnershipRefused(data_dir);
  if (rc == GIT_ENOTFOUND) return Error(Error::Code::kPullLocal, "repository does not exist");
  if (rc < 0) return LastGitError(rc);
  if (git_repository_is_bare(repo.get())) {
    return Error(Error::Code::kPullLocal, "worktree not available in a bare repository");
  }
  git_oid head;
  rc = git_reference_name_to_id(&head, repo.get(), "HEAD");
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) {
    git_error_clear();
    return Error(Error::Code::kPullLocal, "HEAD names no commit yet");
  }
  if (rc < 0) return LastGitError(rc);
  if (Result<CommitAndTree> commit = LookupCommit(repo.get(), head); !commit.ok()) {
    return commit.error();
  }
  if (CheckoutUnfinished(repo.get())) {
    return Error(Error::Code::kPullLocal, "a checkout was interrupted and is not finished");
  }
  return Error();
}

}  // namespace ciconfig::reposync
