#include "diff/clone.h"

#include <limits.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "common/quote.h"

namespace ciconfig::diff {
namespace {

using GitDiffPtr = std::unique_ptr<git_diff, reposync::GitDeleter<git_diff, git_diff_free>>;
using GitObjectPtr = std::unique_ptr<git_object, reposync::GitDeleter<git_object, git_object_free>>;

Error GitError(int rc, const std::string& prefix) {
  Error error = reposync::LastGitError(rc).WithPrefix(prefix);
  git_error_clear();
  return error;
}

using GitTreePtr = reposync::GitTreePtr;

// Adds to `paths` the paths below `prefix` whose entries differ between the trees `a` and `b`
// (null for none), entering only subtrees whose ids differ: two revisions of a large tree that
// differ in a few files cost a few tree reads. A directory that is added, removed or replaced
// is one path.
Error CompareTrees(git_repository* repo, const git_tree* a, const git_tree* b,
                   const std::string& prefix, std::set<std::string>& paths) {
  std::map<std::string_view, std::pair<const git_tree_entry*, const git_tree_entry*>> entries;
  for (size_t i = 0; a != nullptr && i < git_tree_entrycount(a); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(a, i);
    entries[git_tree_entry_name(entry)].first = entry;
  }
  for (size_t i = 0; b != nullptr && i < git_tree_entrycount(b); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(b, i);
    entries[git_tree_entry_name(entry)].second = entry;
  }
  for (const auto& [name, pair] : entries) {
    const auto [old_entry, new_entry] = pair;
    const std::string path = prefix + std::string(name);
    if (old_entry != nullptr && new_entry != nullptr) {
      const git_filemode_t old_mode = git_tree_entry_filemode(old_entry);
      const git_filemode_t new_mode = git_tree_entry_filemode(new_entry);
      if (old_mode == new_mode &&
          git_oid_equal(git_tree_entry_id(old_entry), git_tree_entry_id(new_entry))) {
        continue;
      }
      if (old_mode == GIT_FILEMODE_TREE && new_mode == GIT_FILEMODE_TREE) {
        git_tree* old_tree = nullptr;
        git_tree* new_tree = nullptr;
        int rc = git_tree_lookup(&old_tree, repo, git_tree_entry_id(old_entry));
        GitTreePtr old_owned(old_tree);
        if (rc == 0) rc = git_tree_lookup(&new_tree, repo, git_tree_entry_id(new_entry));
        GitTreePtr new_owned(new_tree);
        if (rc != 0) return GitError(rc, "read " + path + ": ");
        if (Error error = CompareTrees(repo, old_tree, new_tree, path + "/", paths)) return error;
        continue;
      }
    }
    paths.insert(path);
  }
  return Error();
}

int CollectPaths(const git_diff_delta* delta, float /*progress*/, void* paths) {
  auto& collected = *static_cast<std::set<std::string>*>(paths);
  if (delta->old_file.path != nullptr) collected.insert(delta->old_file.path);
  if (delta->new_file.path != nullptr) collected.insert(delta->new_file.path);
  return 0;
}

}  // namespace

Result<Clone> Clone::Open(const std::string& path) {
  reposync::EnsureGitStarted();
  git_repository* raw = nullptr;
  const int rc =
      git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  reposync::GitRepositoryPtr repo(raw);
  if (rc != 0) return GitError(rc, "not a clone of the workflow repository: " + Quote(path) + ": ");
  std::string work_tree;
  if (const char* workdir = git_repository_workdir(repo.get()); workdir != nullptr) {
    char real[PATH_MAX];
    work_tree = realpath(workdir, real) != nullptr ? real : workdir;
  }
  return Clone(std::move(repo), std::move(work_tree));
}

Result<git_oid> Clone::Resolve(const std::string& revision) const {
  const std::string prefix = "revision " + Quote(revision) + " names no commit: ";
  git_object* raw = nullptr;
  int rc = git_revparse_single(&raw, repo(), revision.c_str());
  GitObjectPtr object(raw);
  if (rc != 0) return GitError(rc, prefix);
  git_object* raw_commit = nullptr;
  rc = git_object_peel(&raw_commit, object.get(), GIT_OBJECT_COMMIT);
  GitObjectPtr commit(raw_commit);
  if (rc != 0) return GitError(rc, prefix);
  return *git_object_id(commit.get());
}

Result<std::vector<std::string>> Clone::ChangedPaths(const git_oid& from,
                                                     const std::optional<git_oid>& to) const {
  Result<reposync::CommitAndTree> old_side = reposync::LookupCommit(repo(), from);
  if (!old_side.ok()) return old_side.error();
  std::set<std::string> paths;
  if (to) {
    Result<reposync::CommitAndTree> new_side = reposync::LookupCommit(repo(), *to);
    if (!new_side.ok()) return new_side.error();
    if (Error error = CompareTrees(repo(), old_side.value().tree.get(), new_side.value().tree.get(),
                                   "", paths)) {
      return error;
    }
    return std::vector<std::string>(paths.begin(), paths.end());
  }
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Paths are all that is wanted: no content is looked at for being binary, and a submodule
  // counts by the commit it records, not by its own work tree. The work tree is compared as a
  // scan reads it: whatever git thinks of a file, it is there.
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_SKIP_BINARY_CHECK |
                  GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                  GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS |
                  GIT_DIFF_INCLUDE_UNREADABLE;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_DIRTY;
  git_diff* raw = nullptr;
  int rc = git_diff_tree_to_workdir_with_index(&raw, repo(), old_side.value().tree.get(), &options);
  GitDiffPtr diff(raw);
  if (rc != 0) return GitError(rc, "compare with the work tree: ");
  rc = git_diff_foreach(diff.get(), CollectPaths, nullptr, nullptr, nullptr, &paths);
  if (rc != 0) return GitError(rc, "compare with the work tree: ");
  return std::vector<std::string>(paths.begin(), paths.end());
}

}  // namespace ciconfig::diff
