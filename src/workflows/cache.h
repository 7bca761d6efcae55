// The workflow cache: every workflow file of the workflow tree, held in memory. One instance
// per process (ProcessWorkflows()). A scan builds a complete new tree and, only when it
// succeeds, replaces the cached tree as a whole, so a reader always sees one complete scan.
// Thread-safe: any thread may query while the refresh thread rescans.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"
#include "common/error.h"
#include "workflows/snapshot.h"

namespace ciconfig::workflows {

class Workflows {
 public:
  Workflows();
  Workflows(const Workflows&) = delete;
  Workflows& operator=(const Workflows&) = delete;

  // Scans the workflow tree at `root`; on success replaces the cached tree, which carries
  // `revision` (the commit the work tree is at, see ScanClone) and the scan's number, and logs
  // "serving workflows" with both. A workflow file or directory that cannot be read, or a link
  // that leaves the work tree, is left out with a warning; so is, for a workflow that keeps the
  // notification step after its text because it cannot be placed, the reason. The scan fails
  // when the root cannot be listed or the process runs short of resources. Counts every scan
  // started in the version, failed ones included.
  Error ReadAll(const std::string& root, Revision revision = {});

  std::vector<std::string> ListSuffx() const;
  std::vector<std::string> ListAction(std::string_view suffix) const;
  std::vector<std::string> ListWorkflow(std::string_view suffix, std::string_view action) const;
  // The content, or "" when any level is absent.
  std::string GetWorkflow(std::string_view suffix, std::string_view action,
                          std::string_view file) const;
  // The number of scans started since the process began.
  int64_t GetVersion() const;

  // The tree of the last successful scan (empty, with no revision and cache version 0, before
  // the first); a request answers from one snapshot.
  std::shared_ptr<const WorkflowSnapshot> Snapshot() const;

  // The notification step that the scans from now on place in the workflows (the built-in
  // one until this is called); the snapshot of each scan carries it.
  void UseNotificationStep(std::shared_ptr<const NotificationStep> step);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Scans the workflow tree at `root` into a new snapshot by the rules and with the records of
// ReadAll, written to `log`, placing `step` (the built-in one when null); no cache is touched.
// Fails as ReadAll does.
Result<std::shared_ptr<const WorkflowSnapshot>> ScanWorkflows(
    const std::string& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step = nullptr);

class WalkableDirectory;

// Scans the workflow tree below `root` (the tree of a commit, a part of a tree) into a new
// snapshot by the same rules and records as ScanWorkflows, for the caller to record its
// origin.
Result<std::unique_ptr<WorkflowSnapshot>> ScanWorkflows(
    const WalkableDirectory& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step = nullptr);

// The process-wide instance.
Workflows& ProcessWorkflows();

}  // namespace ciconfig::workflows
