#include "reposync/checkout_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cilogger/logger.h"
#include "reposync/checkout_paths.h"
#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

using GitDiffPtr = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;
using GitIndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;

constexpr char kRecordName[] = "ciconfig-checkout";

std::string RecordPath(git_repository* repo) {
  return std::string(git_repository_path(repo)) + kRecordName;
}

// Writes the record whole or not at all: a temporary file renamed over the record.
Error WriteRecord(const std::string& path, const git_oid& commit) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit);
  const std::string text = std::string(hex) + "\n";
  const std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Error(Error::Code::kPullLocal, "open " + temporary + ": " + std::strerror(errno));
  ssize_t written = ::write(fd, text.data(), text.size());
  int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    ::unlink(temporary.c_str());
    return Error(Error::Code::kPullLocal,
                 "write " + temporary + ": " + std::strerror(written < 0 ? saved : ENOSPC));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    saved = errno;
    ::unlink(temporary.c_str());
    return Error(Error::Code::kPullLocal, "rename " + temporary + ": " + std::strerror(saved));
  }
  return Error();
}

Error RemoveRecord(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error(Error::Code::kPullLocal, "remove " + path + ": " + std::strerror(errno));
  }
  return Error();
}

// Points the branch that HEAD names (or HEAD itself, when detached) at `target`.
Error MoveHead(git_repository* repo, const git_oid& target) {
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, "HEAD");
  GitReferencePtr head(raw);
  if (rc < 0) return LastGitError(rc);
  if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
    git_reference* moved = nullptr;
    rc = git_reference_create(&moved, repo, git_reference_symbolic_target(head.get()), &target, 1,
                              "pull: fast-forward");
    git_reference_free(moved);
  } else {
    rc = git_repository_set_head_detached(repo, &target);
  }
  return rc < 0 ? LastGitError(rc) : Error();
}

struct Journal {
  std::string path;
  git_oid commit;
  bool writing = false;  // the checkout has passed its conflict checks and writes files
  Error error;
  git_checkout_progress_cb next = nullptr;
  void* next_payload = nullptr;
};

// libgit2 reports progress first with no path, after it has checked for conflicts and just
// before it removes or writes the first file: the moment the record must exist.
void OnProgress(const char* path, size_t completed, size_t total, void* payload) {
  auto* journal = static_cast<Journal*>(payload);
  if (!journal->writing) {
    journal->writing = true;
    journal->error = WriteRecord(journal->path, journal->commit);
  }
  if (journal->next) journal->next(path, completed, total, journal->next_payload);
}

std::string Hex(const git_oid& id) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return hex;
}

// Drops from the index the entries of paths left out of the work tree. They are there only
// when a path that the work tree held before can no longer be held (the data directory moved
// deeper, or to another file system); without them the index says what the work tree holds.
Error DropLeftOutEntries(git_index* index, const LeftOutSet& left_out) {
  std::vector<std::string> dropped;
  const size_t count = git_index_entrycount(index);
  for (size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (left_out.Holds(entry->path)) dropped.emplace_back(entry->path);
  }
  if (dropped.empty()) return Error();
  for (const std::string& path : dropped) {
    const int rc = git_index_remove(index, path.c_str(), 0);
    if (rc < 0) return LastGitError(rc);
  }
  const int rc = git_index_write(index);
  return rc < 0 ? LastGitError(rc) : Error();
}

// Checks out `commit` with `options`, over what the index says the work tree holds, leaving
// out every path that the work tree cannot hold (one WARN record each). libgit2 is shown only
// the paths it can write: the commit's writable paths and the tracked paths it no longer has,
// so that a left-out path is neither written, nor removed, nor taken for a local deletion.
Error CheckoutWritable(git_repository* repo, const git_commit* commit,
                       git_checkout_options options) {
  git_tree* raw_tree = nullptr;
  int rc = git_commit_tree(&raw_tree, commit);
  GitTreePtr tree(raw_tree);
  if (rc < 0) return LastGitError(rc);
  Result<CheckoutPaths> sorted = SortCheckoutPaths(repo, tree.get());
  if (!sorted.ok()) return sorted.error();
  const CheckoutPaths& paths = sorted.value();

  git_index* raw_index = nullptr;
  rc = git_repository_index(&raw_index, repo);
  GitIndexPtr index(raw_index);
  if (rc < 0) return LastGitError(rc);
  // The index, not HEAD's tree, is what the last checkout wrote: it lacks what was left out.
  options.baseline_index = index.get();

  const LeftOutSet left_out(paths.left_out);
  std::vector<std::string> tracked_elsewhere;
  std::vector<const char*> shown;
  if (!paths.left_out.empty()) {
    const cilogger::Logger log = cilogger::Default();
    const std::string commit_hex = Hex(*git_commit_id(commit));
    for (const LeftOutPath& path : paths.left_out) {
      log.Warn("skip path of commit", "commit", commit_hex, "path", path.path, "error",
               path.reason);
    }
    rc = git_index_read(index.get(), 0);
    if (rc < 0) return LastGitError(rc);
    const std::unordered_set<std::string_view> writable(paths.writable.begin(),
                                                        paths.writable.end());
    const size_t count = git_index_entrycount(index.get());
    for (size_t i = 0; i < count; ++i) {
      const char* path = git_index_get_byindex(index.get(), i)->path;
      if (!writable.count(path) && !left_out.Holds(path)) tracked_elsewhere.emplace_back(path);
    }
    shown.reserve(paths.writable.size() + tracked_elsewhere.size());
    for (const std::string& path : paths.writable) shown.push_back(path.c_str());
    for (const std::string& path : tracked_elsewhere) shown.push_back(path.c_str());
    // No path at all would mean every path to libgit2: nothing to write, nothing to remove.
    if (shown.empty()) return DropLeftOutEntries(index.get(), left_out);
    options.paths = {const_cast<char**>(shown.data()), shown.size()};
    options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  }
  rc = git_checkout_tree(repo, reinterpret_cast<const git_object*>(commit), &options);
  if (rc < 0) return LastGitError(rc);
  return paths.left_out.empty() ? Error() : DropLeftOutEntries(index.get(), left_out);
}

// The tree of the commit HEAD points at, or none while the branch is unborn.
Result<GitTreePtr> HeadTree(git_repository* repo) {
  git_oid head;
  int rc = git_reference_name_to_id(&head, repo, "HEAD");
  if (rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH) return GitTreePtr();
  if (rc < 0) return LastGitError(rc);
  Result<CommitAndTree> commit = LookupCommit(repo, head);
  if (!commit.ok()) return commit.error();
  return std::move(commit.value().tree);
}

// Paths that differ between `from` (none: the empty tree) and `to`.
Result<std::unordered_set<std::string>> ChangedPaths(git_repository* repo, git_tree* from,
                                                     git_tree* to) {
  git_diff* raw = nullptr;
  int rc = git_diff_tree_to_tree(&raw, repo, from, to, nullptr);
  GitDiffPtr diff(raw);
  if (rc < 0) return LastGitError(rc);
  std::unordered_set<std::string> paths;
  const size_t count = git_diff_num_deltas(diff.get());
  paths.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.path) paths.insert(delta->old_file.path);
    if (delta->new_file.path) paths.insert(delta->new_file.path);
  }
  return paths;
}

}  // namespace

Result<bool> HasUnstagedChanges(git_repository* repo,
                                const std::function<bool(std::string_view)>& expected) {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* raw = nullptr;
  int rc = git_status_list_new(&raw, repo, &options);
  GitStatusListPtr list(raw);
  if (rc < 0) return LastGitError(rc);
  const unsigned int kChanged = GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED |
                                GIT_STATUS_CONFLICTED;
  // An edit staged in the index is an edit all the same. A path that HEAD has and the index
  // lacks is one the work tree could not hold: left out, not deleted.
  const unsigned int kStaged = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
                               GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_INDEX_RENAMED;
  const size_t count = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = nullptr;
    if (entry->status & kChanged) {
      delta = entry->index_to_workdir;
    } else if (entry->status & kStaged) {
      delta = entry->head_to_index;
    } else {
      continue;
    }
    const char* path = delta ? delta->old_file.path : nullptr;
    if (!expected || !path || !expected(path)) return true;
  }
  return false;
}

Error CheckoutAndMoveHead(git_repository* repo, const git_commit* commit,
                          git_checkout_options options) {
  Journal journal;
  journal.path = RecordPath(repo);
  journal.commit = *git_commit_id(commit);
  journal.next = options.progress_cb;
  journal.next_payload = options.progress_payload;
  options.progress_cb = OnProgress;
  options.progress_payload = &journal;
  if (Error error = CheckoutWritable(repo, commit, options); error) {
    // Refused before any file was touched: nothing to finish later.
    if (!journal.writing) RemoveRecord(journal.path);
    return error;
  }
  if (journal.error) return journal.error;
  if (Error error = MoveHead(repo, journal.commit); error) return error;
  return RemoveRecord(journal.path);
}

Result<bool> FinishInterruptedCheckout(git_repository* repo) {
  const std::string path = RecordPath(repo);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return Error(Error::Code::kPullLocal, "open " + path + ": " + std::strerror(errno));
  }
  char text[GIT_OID_HEXSZ + 1] = {};
  ssize_t length = ::read(fd, text, GIT_OID_HEXSZ);
  ::close(fd);
  git_oid target;
  if (length != GIT_OID_HEXSZ || git_oid_fromstrn(&target, text, GIT_OID_HEXSZ) < 0) {
    return Error(Error::Code::kPullLocal, "unreadable checkout record " + path);
  }

  Result<CommitAndTree> recorded = LookupCommit(repo, target);
  if (!recorded.ok()) return recorded.error();
  const GitCommitPtr& commit = recorded.value().commit;
  const GitTreePtr& target_tree = recorded.value().tree;
  Result<GitTreePtr> head_tree = HeadTree(repo);
  if (!head_tree.ok()) return head_tree.error();

  Result<std::unordered_set<std::string>> changing =
      ChangedPaths(repo, head_tree.value().get(), target_tree.get());
  if (!changing.ok()) return changing.error();
  const std::unordered_set<std::string>& paths = changing.value();
  Result<bool> edited = HasUnstagedChanges(
      repo, [&](std::string_view path) { return paths.count(std::string(path)) > 0; });
  if (!edited.ok()) return edited.error();
  if (edited.value()) {
    return Error(Error::Code::kPullLocal, "worktree contains unstaged changes");
  }

  cilogger::Default().Warn("finish interrupted checkout", "commit", Hex(target));
  // Only files of the changing set can differ from the recorded commit now, so forcing the
  // checkout rewrites what the interrupted one left half-done and nothing else; untracked
  // files outside the recorded commit stay.
  git_checkout_options options;
  git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION);
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (Error error = CheckoutWritable(repo, commit.get(), options); error) return error;
  if (Error error = MoveHead(repo, target); error) return error;
  if (Error error = RemoveRecord(path); error) return error;
  return true;
}

bool CheckoutUnfinished(git_repository* repo) {
  return ::access(RecordPath(repo).c_str(), F_OK) == 0;
}

}  // namespace ciconfig::reposync
