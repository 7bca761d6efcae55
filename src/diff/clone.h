// The clone of the workflow repository that a comparison reads: its revisions, resolved to
// commits, and the paths that differ between the tree of one commit and another commit or the
// work tree. Only reads: nothing in the repository, its index or its work tree is written.
// A Clone belongs to the thread that opened it.
#pragma once

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "reposync/git_support.h"

namespace ciconfig::diff {

class Clone {
 public:
  // Opens the repository at `path` itself (a work tree with its .git, or a bare repository);
  // parent directories are not searched. libgit2's check of the repository's owner applies as
  // the process has set it.
  static Result<Clone> Open(const std::string& path);

  git_repository* repo() const { return repo_.get(); }
  bool has_work_tree() const { return !work_tree_path_.empty(); }
  // The canonical path of the work tree; "" for a bare repository.
  const std::string& work_tree_path() const { return work_tree_path_; }

  // The commit that `revision` names: anything git resolves (a branch, a tag, a commit id,
  // HEAD~1, origin/main).
  Result<git_oid> Resolve(const std::string& revision) const;

  // The paths, from the top of the repository, whose entries differ between the tree of
  // `from` and the tree of `to`; without `to`, the work tree as it is on disk, files that git
  // does not track or ignores included.
  Result<std::vector<std::string>> ChangedPaths(const git_oid& from,
                                                const std::optional<git_oid>& to) const;

 private:
  Clone(reposync::GitRepositoryPtr repo, std::string work_tree_path)
      : repo_(std::move(repo)), work_tree_path_(std::move(work_tree_path)) {}

  reposync::GitRepositoryPtr repo_;
  std::string work_tree_path_;
};

}  // namespace ciconfig::diff
