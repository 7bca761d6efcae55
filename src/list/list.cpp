#include "list/list.h"

#include "cilogger/logger.h"
#include "list/modes.h"
#include "options.h"
#include "workflows/layout.h"

namespace ciconfig::list {

Error List(const Options& options, const workflows::NotificationStep& step) {
  const ListOptions& list = options.List;
  cilogger::Default().Debug("list is called", "suffix", list.Suffix, "action", list.Action,
                            "workflow", list.Workflow);
  return Dispatch(workflows::WorkflowRoot(options.DataDir), list, step, WriteStdout);
}

}  // namespace ciconfig::list
