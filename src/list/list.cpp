#include "list/list.h"

#include "cilogger/logger.h"
#include "list/modes.h"
#include "options.h"
#include "workflows/layout.h"

namespace ciconfig::list {

Error List() {
  cilogger::Default().Debug("list is called", "suffix", CLI.List.Suffix, "action", CLI.List.Action,
                            "workflow", CLI.List.Workflow);
  return Dispatch(workflows::WorkflowRoot(CLI.DataDir), CLI.List, WriteStdout);
}

}  // namespace ciconfig::list
