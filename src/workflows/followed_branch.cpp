#include "workflows/followed_branch.h"

#include <git2.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace ciconfig::workflows {
namespace {

constexpr std::string_view kRemoteBranches = "refs/remotes/origin/";
constexpr char kRemoteHead[] = "refs/remotes/origin/HEAD";

struct RepositoryFree {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};
struct ReferenceFree {
  void operator()(git_reference* ref) const { git_reference_free(ref); }
};
struct IteratorFree {
  void operator()(git_reference_iterator* it) const { git_reference_iterator_free(it); }
};
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Reference = std::unique_ptr<git_reference, ReferenceFree>;

// The branch name of a remote-tracking reference name, or "" for another kind of name.
std::string BranchOf(std::string_view name) {
  if (!name.starts_with(kRemoteBranches)) return "";
  name.remove_prefix(kRemoteBranches.size());
  return name == "HEAD" ? "" : std::string(name);
}

std::string RemoteHeadBranch(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, kRemoteHead) != 0) return "";
  const Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return "";
  return BranchOf(git_reference_symbolic_target(head.get()));
}

// The one remote branch at the commit that HEAD names, or "" when there is not exactly one.
std::string BranchAtHead(git_repository* repo) {
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") != 0) return "";
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo, "refs/remotes/origin/*") != 0) return "";
  const std::unique_ptr<git_reference_iterator, IteratorFree> refs(raw);
  std::string found;
  int matches = 0;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, refs.get()) == 0) {
    const Reference owned(ref);
    const std::string branch = BranchOf(git_reference_name(ref));
    git_oid id;
    if (branch.empty() || git_reference_name_to_id(&id, repo, git_reference_name(ref)) != 0) {
      continue;
    }
    if (git_oid_equal(&id, &head)) {
      found = branch;
      ++matches;
    }
  }
  return matches == 1 ? found : "";
}

}  // namespace

std::string FollowedBranch(const std::string& data_dir) {
  // Counted by the library; the pulls keep it started for the life of the process anyway.
  static std::once_flag started;
  std::call_once(started, [] { git_libgit2_init(); });
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, data_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) !=
      0) {
    git_error_clear();
    return "";
  }
  const Repository repo(raw);
  std::string branch = RemoteHeadBranch(repo.get());
  if (branch.empty()) branch = BranchAtHead(repo.get());
  git_error_clear();
  return branch;
}

}  // namespace ciconfig::workflows
