// What a configuration request gets from one snapshot of the workflow tree: the action
// directories it selects and the text it gets for each workflow file in them. The service's
// handler and the render command both answer through these, so they answer alike.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/snapshot.h"

namespace ciconfig::workflows {

// An action directory that a request selects, and its suffix directory (indices into the
// snapshot).
struct SelectedAction {
  size_t suffix = 0;
  size_t action = 0;
};

// The action directories that a request for the repository named `repository_name` and the
// pipeline event `event` selects, in the order of the reply: of each suffix directory whose name
// ends the repository's name, in the snapshot's order, the action directory named exactly
// `event`.
std::vector<SelectedAction> SelectedActions(const WorkflowSnapshot& snapshot,
                                            std::string_view repository_name,
                                            std::string_view event);

// Builds the text of a workflow's notification step from the workflow's name, for its
// placement.
using StepGenerator = std::function<Result<std::string>(std::string_view workflow_name,
                                                        const StepPlacement& placement)>;

// The generator of `step` (NotificationStep::Render), which never fails.
StepGenerator GeneratorOf(std::shared_ptr<const NotificationStep> step);

// The text a request gets for the workflow file `file_name`: unless the content opts out, the
// content with the notification step that `generate_step` builds for the workflow's name placed
// where `placement` says (after the content and a line break when it is appended); an opting
// out content and a line break; or the error of building the step.
Result<std::string> ServedText(std::string_view file_name, std::string_view content,
                               const StepPlacement& placement, const StepGenerator& generate_step);

}  // namespace ciconfig::workflows
