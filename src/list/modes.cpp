#include "list/modes.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cilogger/logger.h"
#include "common/path.h"
#include "workflows/layout.h"
#include "workflows/notification.h"
#include "workflows/placement.h"

namespace ciconfig::list {
namespace {

void PrintLine(const LineSink& print, std::string_view value) {
  std::string line;
  line.reserve(value.size() + 1);
  line += value;
  line += '\n';
  print(line);
}

// Prints the entries of the directory `relative` below the root (the root itself when empty)
// whose own type (links not followed) is or is not a directory. The directory is entered as
// the service enters the root: through links only where they stay in the work tree, never
// into .git.
Error PrintEntries(const std::string& root, std::string_view relative, bool directories,
                   const LineSink& print) {
  const std::string dir = path::Join({root, relative});
  cilogger::Default().Debug("list directories in root", "root", dir);
  auto root_dir = workflows::TreeDirectory::OpenRoot(root, dir);
  if (!root_dir.ok()) return root_dir.error();
  auto listed = relative.empty() ? std::move(root_dir) : root_dir.value().Below(relative);
  if (!listed.ok()) return listed.error();
  auto entries = listed.value().List();
  if (!entries.ok()) return entries.error();
  for (const auto& entry : entries.value()) {
    if (entry.is_directory == directories) PrintLine(print, entry.name);
  }
  return Error();
}

}  // namespace

void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Error Dispatch(const std::string& root, const ListOptions& options,
               const workflows::NotificationStep& step, const LineSink& print) {
  if (options.Suffix.empty()) return ListSuffix(root, print);
  if (options.Action.empty()) return ListActions(root, options.Suffix, print);
  if (!options.Workflow.empty()) {
    return DisplayWorkflow(root, options.Suffix, options.Action, options.Workflow, step, print);
  }
  return ListWorkflow(root, options.Suffix, options.Action, print);
}

Error ListSuffix(const std::string& root, const LineSink& print) {
  return PrintEntries(root, "", /*directories=*/true, print);
}

Error ListActions(const std::string& root, std::string_view suffix, const LineSink& print) {
  return PrintEntries(root, suffix, /*directories=*/true, print);
}

Error ListWorkflow(const std::string& root, std::string_view suffix, std::string_view action,
                   const LineSink& print) {
  return PrintEntries(root, path::Join({suffix, action}), /*directories=*/false, print);
}

Error DisplayWorkflow(const std::string& root, std::string_view suffix, std::string_view action,
                      std::string_view workflow, const workflows::NotificationStep& step,
                      const LineSink& print) {
  const std::string file_path = path::Join({root, suffix, action, workflow});
  cilogger::Default().Debug("display file", "file_path", file_path);
  // Read as the service reads a workflow: through links only where they stay in the work
  // tree.
  auto root_dir = workflows::TreeDirectory::OpenRoot(root, file_path);
  if (!root_dir.ok()) return root_dir.error();
  auto content = root_dir.value().ReadFile(path::Join({suffix, action, workflow}));
  if (!content.ok()) return content.error();

  PrintLine(print, std::string("# Content of ") + std::string(workflow));
  PrintLine(print, content.value());
  if (workflows::OptsOut(content.value())) return Error();

  const workflows::StepPlacement placement = workflows::PlaceStep(content.value(), step.name());
  PrintLine(print, "# Generated notification workflow");
  PrintLine(print, step.Render(workflows::WorkflowName(workflow), placement));
  return Error();
}

}  // namespace ciconfig::list
