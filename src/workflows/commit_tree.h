// The workflow tree of one commit of the clone, read from the clone's objects instead of its
// work tree, so that any revision (a branch, a tag, a commit id) is read without a checkout.
// It reads as a checkout of that commit reads from disk (a WalkableDirectory that answers as a
// TreeDirectory would): the same entries, the same link rule (a link may lead to another
// place of the commit's tree but never out of it or into .git; more than 40 in a row fail as
// a loop), the same size limit, a submodule as the empty directory a checkout leaves, and the
// content filters a checkout applies (line ends, ident) where the commit's attributes or the
// repository's settings ask for them. Errors name paths as the disk reading does.
// A CommitTree and every directory it opens belong to the thread that opened it; the
// repository must outlive them.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

#include "cilogger/logger.h"
#include "common/error.h"
#include "workflows/revision.h"
#include "workflows/snapshot.h"
#include "workflows/walk.h"

namespace ciconfig::workflows {

struct CommitTreeOptions {
  // The workflow root as error texts spell it, as the disk reading of the same tree would
  // ("workflows" for a work tree at ".", "/srv/repo/workflows").
  std::string display_root = "workflows";
  // The canonical path of the clone's work tree: an absolute link target that spells it out
  // leads into the tree, as it does on disk. Empty: every absolute target leads outside.
  std::string work_tree_path;
};

class CommitTree {
 public:
  // The tree of the commit `commit` of `repo`. Fails when the commit or its tree cannot be
  // read (not in the clone's objects).
  static Result<CommitTree> Open(git_repository* repo, const git_oid& commit,
                                 CommitTreeOptions options = {});

  // The commit's id and committer time.
  const Revision& revision() const;

  // The workflow root, "workflows" at the top of the tree, as TreeDirectory::OpenRoot opens it
  // on disk: a directory, or a link to one inside the tree. Without one, fails with
  // Code::kUnreadable ("open workflows: no such file or directory").
  Result<std::unique_ptr<WalkableDirectory>> OpenRoot() const;

  // What the tree holds at `path` (names joined by "/" from the top of the tree), links not
  // followed: nothing, a directory, or another entry.
  enum class EntryKind { kNone, kDirectory, kOther };
  EntryKind KindAt(const std::string& path) const;

  struct State;

 private:
  explicit CommitTree(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The workflows of `commit` as the cache's scan would read them from a checkout of it (the
// same visitor, rules and records, written to `log`), carrying the commit as its revision and
// cache version 0. The texts go into `store` (a store of the builder's own, for the built-in
// step, when null), and a file whose blob the store already holds is not read again. Fails as
// the scan fails, and when the commit has no workflow root.
Result<std::unique_ptr<WorkflowSnapshot>> ReadCommitWorkflows(
    git_repository* repo, const git_oid& commit, const CommitTreeOptions& options,
    const cilogger::Logger& log, std::shared_ptr<ContentStore> store = nullptr);

}  // namespace ciconfig::workflows
