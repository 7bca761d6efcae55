// Whether libgit2's content filters can change anything in a checkout. The filters that
// libgit2 runs towards the work tree (end-of-line conversion and ident expansion) act only
// on what attributes or core.autocrlf ask for; when neither can ask for anything, every
// filter passes content through unchanged, and the per-file attribute lookup (which
// resolves each file's full path on disk) is pure cost. Called by the pull on its thread.
#pragma once

#include <git2.h>

#include "common/error.h"

namespace ciconfig::reposync {

// True unless it is certain that no filter applies to any file when `target` is checked out
// into the work tree of `repo`, because: core.autocrlf is unset or false; core.attributesFile
// is unset; no global (XDG) or system attributes file, no `info/attributes` exists; `target`
// holds no `.gitattributes` at any depth; and the index and the work tree are empty (nothing
// but `.git`), so no tracked or untracked `.gitattributes` can be consulted either. Any doubt
// (an unreadable directory, a value that does not parse) counts as "may apply".
Result<bool> ContentFiltersMayApply(git_repository* repo, const git_tree* target);

}  // namespace ciconfig::reposync
