// The findings of a check and their two written forms: lines of the form
// "path:line:column: error|warning: message" that editors and CI annotate, followed by a
// summary line, or one JSON object for tools. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ciconfig::check {

enum class Severity { kError, kWarning };

struct Finding {
  // From the work tree: "workflows/suffix/action/file".
  std::string path;
  // Where in the file; 1:1 for a finding about a whole file or directory.
  size_t line = 1;
  size_t column = 1;
  Severity severity = Severity::kError;
  std::string message;
};

struct Report {
  // Sorted by path, then line and column.
  std::vector<Finding> findings;
  // The workflow files that the service would serve.
  size_t workflow_files = 0;

  size_t Count(Severity severity) const;
};

// Puts the findings in their written order: path, line, column, then severity and message.
void SortFindings(std::vector<Finding>& findings);

// `text` as it is, or, when it holds line breaks or other control characters, in double quotes
// with those escaped, so that it stays on one line.
std::string OnOneLine(std::string_view text);

// "path:line:column: error|warning: message" and a line break, on one line.
std::string FormatFinding(const Finding& finding);

// One line per finding, then the summary line ("2 errors, 1 warning in 12 workflow files").
// Control characters of names are escaped, so each finding stays on one line.
std::string FormatText(const Report& report);

// {"findings":[{"path":...,"line":...,"column":...,"severity":"error",
// "message":...},...],"errors":N,"warnings":N,"workflow_files":N} and a line break.
std::string FormatJson(const Report& report);

}  // namespace ciconfig::check
