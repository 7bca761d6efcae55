#include "list/list.h"

#include "cilogger/logger.h"
#include "config/workflow_tree.h"
#include "list/modes.h"
#include "options.h"

namespace ciconfig::list {

Error List() {
  cilogger::Default().Debug("list is called", "suffix", CLI.List.Suffix, "action", CLI.List.Action,
                            "workflow", CLI.List.Workflow);
  return Dispatch(config::WorkflowRoot(CLI.DataDir), CLI.List, WriteStdout);
}

}  // namespace ciconfig::list
