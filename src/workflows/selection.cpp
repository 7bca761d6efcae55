#include "workflows/selection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "workflows/notification.h"

namespace ciconfig::workflows {

std::vector<SelectedAction> SelectedActions(const WorkflowSnapshot& snapshot,
                                            std::string_view repository_name,
                                            std::string_view event) {
  // Only the name's own endings are looked up, none longer than the longest suffix name.
  std::vector<size_t> suffixes;
  const size_t longest = std::min(repository_name.size(), snapshot.longest_suffix_name());
  for (size_t length = 1; length <= longest; ++length) {
    if (const auto s =
            snapshot.FindSuffix(repository_name.substr(repository_name.size() - length))) {
      suffixes.push_back(*s);
    }
  }
  std::sort(suffixes.begin(), suffixes.end());
  std::vector<SelectedAction> actions;
  for (const size_t suffix : suffixes) {
    if (const std::optional<size_t> action = snapshot.FindAction(suffix, event)) {
      actions.push_back(SelectedAction{suffix, *action});
    }
  }
  return actions;
}

StepGenerator GeneratorOf(std::shared_ptr<const NotificationStep> step) {
  return [step = std::move(step)](std::string_view workflow_name,
                                  const StepPlacement& placement) -> Result<std::string> {
    return step->Render(workflow_name, placement);
  };
}

Result<std::string> ServedText(std::string_view file_name, std::string_view content,
                               const StepPlacement& placement, const StepGenerator& generate_step) {
  if (OptsOut(content)) return std::string(content) + "\n";
  Result<std::string> notification = generate_step(WorkflowName(file_name), placement);
  if (!notification.ok()) return notification.error();
  const std::string& step = notification.value();
  std::string text;
  text.reserve(content.size() + 1 + step.size());
  if (!placement.placed()) {
    text.append(content).append("\n").append(step);
    return text;
  }
  const size_t at = std::min<size_t>(placement.offset, content.size());
  text.append(content.substr(0, at)).append(step).append(content.substr(at));
  return text;
}

}  // namespace ciconfig::workflows
