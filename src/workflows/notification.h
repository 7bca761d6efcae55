// The notification step appended to every workflow that does not opt out, and the two rules
// shared by the service and the listing command: the opt-out test and the workflow name.
// Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ciconfig::workflows {

// The YAML fragment of the notification step for `workflow_name`; it begins and ends with a
// line break. The name is escaped for the double-quoted message scalar.
Result<std::string> GenerateNotification(std::string_view workflow_name);

// True when the workflow opts out of the step: its text begins with the 10 bytes "# nonotify".
bool OptsOut(std::string_view content);

// The workflow's name: its file name with one final ".yaml" removed (".yml" stays).
std::string WorkflowName(std::string_view file_name);

}  // namespace ciconfig::workflows
