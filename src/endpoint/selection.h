// The workflows that one configuration request gets: every workflow whose suffix directory's
// name ends the repository's name and whose action directory's name equals the pipeline's
// event, taken from one snapshot of the cache (the tree of the repository's channel, or of the
// followed branch), each with the notification step placed where the snapshot says unless it
// opts out, encoded as the reply body; in the mode that merges, next to the configuration the
// CI server already has.
// The reply items of each action directory that requests select are built on first use,
// once per snapshot, and shared by all requests that see the snapshot.
// Thread-safe: every connection task selects at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"
#include "common/error.h"
#include "endpoint/repository_workflows.h"
#include "endpoint/request_json.h"
#include "workflows/cache.h"
#include "workflows/selection.h"

namespace ciconfig::endpoint {

using workflows::StepGenerator;

class WorkflowSelector {
 public:
  // Selects from `workflows`, which must outlive the selector. The step of each workflow of a
  // selected action directory is built once per cache snapshot, from whichever request thread
  // selects that directory first, by `generate_step` or, when it is empty, by the snapshot's
  // own notification step. `mode` decides what becomes of the configuration the CI server has.
  explicit WorkflowSelector(workflows::Workflows& workflows, StepGenerator generate_step = nullptr,
                            RepositoryWorkflows mode = RepositoryWorkflows::kReplace);
  ~WorkflowSelector();
  WorkflowSelector(const WorkflowSelector&) = delete;
  WorkflowSelector& operator=(const WorkflowSelector&) = delete;

  // What answered a request: the trees in service it was answered from (which keep the rest
  // alive), the tree and the channel's name ("default" for the followed branch).
  struct Answered {
    std::shared_ptr<const workflows::ServedTrees> trees;
    const workflows::WorkflowSnapshot* snapshot = nullptr;
    std::string_view channel = workflows::kDefaultChannel;
  };

  // Logs "incoming request" through `logger` and returns the reply body for `woodpecker`:
  // {"configs":[...]} and a line break; in merge mode with the received configuration (its
  // Configuration) around the central workflows (MergeOrder). In fallback and merge mode,
  // nullopt when no central workflow is selected: the reply then leaves the CI server its own
  // configuration (KeptReply). Fails when a notification step cannot be built. The tree is
  // the channel's that `query` (the request target's query) names as channel=NAME when NAME is
  // an opt-in channel, else the channel that the repository's full name matches, else the
  // followed branch; anything else in the query is ignored with a warning. When `answered`
  // is given, it receives what the reply was made from.
  Result<std::optional<std::string>> HandleWorkflows(const cilogger::Logger& logger,
                                                     const WoodpeckerRequest& woodpecker,
                                                     std::string_view query = {},
                                                     Answered* answered = nullptr) const;

 private:
  class PreparedReplies;
  const RepositoryWorkflows mode_;
  std::unique_ptr<PreparedReplies> replies_;
};

// The reply that leaves the CI server the configuration it sent: {"configs":[...]} with the
// received items in their order, each name and data as received, and a line break; nullopt
// (a reply of 204) when it sent none. The CI server replaces its configuration with a 200
// reply's items and keeps it on a 204, but decodes the body of every reply of 2xx and tries a
// 204 again twice (from 3.14) before it keeps what it has; up to 3.13 it sends no
// configuration, and only a 204 keeps it.
std::optional<std::string> KeptReply(const std::vector<ConfigItem>& received);

}  // namespace ciconfig::endpoint
