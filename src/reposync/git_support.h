// Ownership and errors of libgit2 objects for the repository mirror: unique handles that
// free their object, the library's one-time start, and libgit2 errors as Error values.
// Any thread; each handle belongs to the thread that made it.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

#include "common/error.h"

namespace ciconfig::reposync {

template <typename T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* object) const { Free(object); }
};

using GitRepositoryPtr =
    std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using GitRemotePtr = std::unique_ptr<git_remote, GitDeleter<git_remote, git_remote_free>>;
using GitCommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using GitTreePtr = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using GitReferencePtr =
    std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using GitStatusListPtr =
    std::unique_ptr<git_status_list, GitDeleter<git_status_list, git_status_list_free>>;

// The directory of `item` in the repository's git directory, ending with '/'.
Result<std::string> RepositoryDirectory(git_repository* repo, git_repository_item_t item);

// A commit and its tree.
struct CommitAndTree {
  GitCommitPtr commit;
  GitTreePtr tree;
};
// Looks up the commit `id` and its tree.
Result<CommitAndTree> LookupCommit(git_repository* repo, const git_oid& id);

// Starts libgit2 once per process; never shut down, since the refresh thread may use it
// until the process ends.
void EnsureGitStarted();

// The last libgit2 error of this thread, or a text naming `code` when the library set none.
// An error that RaiseGitError set comes back as it was raised, with its code; the library's
// own errors get the code of their class and `code` (network, authentication, local).
Error LastGitError(int code);

// Sets `error` as this thread's libgit2 error of class `klass`, for a callback or stream of
// ours that fails through the library, and returns `rc` for it to return.
int RaiseGitError(int klass, const Error& error, int rc = -1);

// Whether libgit2's failure `rc` to open the repository at `path` is its ownership check:
// GIT_EOWNER, or GIT_ENOTFOUND from a repository that is there but owned by another user than
// the process's (libgit2 1.5 reports the check so when no safe.directory is set at all: the
// setting's lookup fails and its not-found error is returned).
bool RefusedForOwner(int rc, const std::string& path);

// The refusal of the repository at `path` for its owner, told so that an operator finds the
// cause and the setting that lifts it.
Error OwnershipRefused(const std::string& path);

}  // namespace ciconfig::reposync
