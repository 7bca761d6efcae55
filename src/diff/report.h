// The result of comparing two revisions of the workflow repository, and its two written forms:
// text for people (a header per directory or repository, unified diffs, the new check errors,
// a summary line) and one JSON object for programs. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check/findings.h"
#include "diff/answers.h"

namespace ciconfig::diff {

struct DiffSide {
  std::string name;      // as given ("HEAD", "origin/main"), or "the work tree"
  std::string revision;  // the full commit id; "" for the work tree
};

struct RepositoryReport {
  std::string file;  // the list, as named on the command line
  size_t listed = 0;
  std::vector<RepositoryChange> changed;
};

struct DiffReport {
  DiffSide from;
  DiffSide to;
  std::vector<DirectoryChange> directories;
  std::optional<RepositoryReport> repositories;
  // The check errors of `to` that `from` did not have, in their written order.
  std::vector<check::Finding> new_errors;

  // Whether any answer differs or `to` brings a check error.
  bool differs() const { return !directories.empty() || !new_errors.empty(); }
};

std::string FormatText(const DiffReport& report);

// {"from":{"name":...,"revision":...},"to":{"name":...,"revision":...|null},"differs":bool,
// "directories":[{"path","suffix","event","pipeline_event","workflows":[{"name","path",
// "status":"added"|"removed"|"changed","diff"}]}],"repositories":null|{"file","listed",
// "changed":[{"repository","events":[{"event","directories":[path,...]}]}]},
// "check_errors":[{"path","line","column","message"}]} and a line break. Texts that are not
// UTF-8 have each such byte replaced by U+FFFD.
std::string FormatJson(const DiffReport& report);

}  // namespace ciconfig::diff
