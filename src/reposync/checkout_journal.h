// How a pull writes the work tree: the guard against local edits, and a checkout that can be
// finished after the process was killed half-way. The commit being checked out is recorded
// in the git directory before the first work-tree file is written, and the record goes once
// the branch points at that commit. A later pull that finds the record knows the work tree
// holds a partly written checkout (written by this program, not edits of the user) and
// finishes it before it does anything else. Either checkout leaves out of the work tree and
// the index the paths it cannot hold (see checkout_paths.h), so the index always says what
// the work tree holds.
// Any thread; one repository handle per thread.
#pragma once

#include <git2.h>

#include <functional>
#include <string_view>

#include "common/error.h"

namespace ciconfig::reposync {

// True when a tracked file differs between the index and the work tree (modified, deleted or
// of another type), or the index holds an edit of HEAD's tree (a file added, modified or of
// another type), not counting the paths `expected` accepts; untracked and ignored files never
// count, nor paths of HEAD that the index lacks (left out of the work tree).
Result<bool> HasUnstagedChanges(git_repository* repo,
                                const std::function<bool(std::string_view)>& expected = {});

// Checks out `commit` with `options` (the caller's strategy) over what the index holds,
// logging one WARN record "skip path of commit" for each path left out, then points the
// branch that HEAD names (or HEAD itself, when detached) at it. A failure before any file was
// written leaves no record behind.
Error CheckoutAndMoveHead(git_repository* repo, const git_commit* commit,
                          git_checkout_options options);

// Finishes a checkout that was interrupted: the files the interrupted checkout was changing
// (those that differ between the branch's commit and the recorded one) are written as the
// recorded commit has them and the branch moves there. A modified or deleted tracked file
// outside that set is a local edit and fails with "worktree contains unstaged changes", as a
// pull would. Returns true when there was a checkout to finish.
Result<bool> FinishInterruptedCheckout(git_repository* repo);

// True when a checkout was interrupted and is not finished yet: the work tree may hold files
// of two commits.
bool CheckoutUnfinished(git_repository* repo);

}  // namespace ciconfig::reposync
