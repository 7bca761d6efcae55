// The diff command: what the service would answer at one revision of the workflow repository
// against another, read from a clone of it (its objects, and its work tree as on disk), for
// every suffix and action directory, and for the repositories of a list; and the check errors
// that the newer revision brings. Only the directories that a change touches are read, so two
// revisions of a large tree that differ in a few files compare in a few milliseconds.
// Runs on the main thread (the checks parse on threads of their own); logs nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/command.h"
#include "common/error.h"
#include "diff/clone.h"
#include "diff/report.h"
#include "options.h"
#include "workflows/notification.h"

namespace ciconfig::diff {

// A list of repositories (OWNER/NAME) and the file it was read from.
struct RepositoryList {
  std::string file;
  std::vector<std::string> names;
};

// The repositories of a list, one OWNER/NAME a line as the CI server lists them: blank lines
// and lines starting with "#" are left out, space around a name is ignored, a name listed again
// counts once. `file` names the list in the error of a line that is no OWNER/NAME.
Result<std::vector<std::string>> ParseRepositoryList(std::string_view text, std::string_view file);

// What Diff reports for `clone` (the clone at options.Path), between options.From and
// options.To (the work tree when empty), with the answers of `repositories` when given, the
// workflows placed with `step` (the built-in step when null). Fails for a revision that names
// no commit, a --to commit without a workflow tree, and a side that the service could not load.
Result<DiffReport> CompareRevisions(
    const Clone& clone, const DiffOptions& options,
    const std::optional<RepositoryList>& repositories,
    std::shared_ptr<const workflows::NotificationStep> step = nullptr);

// `ciconfig diff [--from REV] [--to REV] [--repos FILE] [--format text|json] [--exit-code]
// [--notification-step STEP] [PATH]`: the report in options.Format on standard output; status
// 0, or with options.ExitCode 1 when anything differs. Status 80 for a PATH that is no clone
// (or, without --to, no work tree with a workflows directory), a FILE that cannot be read or
// holds a line that is no OWNER/NAME, and a STEP that is no step; status 1 for a REV that
// names no commit, a --to commit without a workflow tree, and a tree the service could not load.
check::CommandOutcome Diff(const DiffOptions& options);

}  // namespace ciconfig::diff
