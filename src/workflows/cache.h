// The workflow cache: every workflow file of the workflow tree, held in memory, and the trees of
// the channels that channels.yaml names. One instance per process (ProcessWorkflows()). A scan
// builds a complete new tree and, only when it succeeds, replaces the cached tree as a whole,
// together with the channels built from the same clone, so a reader always sees one complete
// state. Every tree the cache holds keeps its texts in one content store, so trees that agree
// share their texts.
// Thread-safe: any thread may query while the refresh thread rescans.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"
#include "common/error.h"
#include "workflows/channel_set.h"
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
  //
  // With `channels` (the clone whose work tree `root` is in), channels.yaml at the top of the
  // work tree is read too, each channel's tree is built from the clone, and the channels go into
  // service with the new tree, with their records ("serving channel", and warnings for refs that
  // do not resolve) after "serving workflows". A channels file that cannot be read or is not
  // valid never fails the scan: the followed branch then serves every repository, after an
  // ERROR record.
  Error ReadAll(const std::string& root, Revision revision = {},
                const ChannelSource* channels = nullptr);

  // Resolves the refs of the channels in service again and builds the trees of those whose
  // commit moved; the followed branch's tree stays. What changed goes into service at once,
  // with its records; a warning for every channel whose ref does not resolve.
  void RefreshChannels(const ChannelSource& channels);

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
  // That tree and the channels in service with it, as one.
  std::shared_ptr<const ServedTrees> Served() const;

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
// origin. The texts go into `store` when given (which then decides the step), else into a
// store of the snapshot's own.
Result<std::unique_ptr<WorkflowSnapshot>> ScanWorkflows(
    const WalkableDirectory& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step = nullptr,
    std::shared_ptr<ContentStore> store = nullptr);

// The process-wide instance.
Workflows& ProcessWorkflows();

}  // namespace ciconfig::workflows
