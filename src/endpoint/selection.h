// The workflows that one configuration request gets: every workflow whose suffix directory's
// name ends the repository's name and whose action directory's name equals the pipeline's
// event, taken from one snapshot of the cache, each with the notification step appended
// unless it opts out, encoded as the reply body.
// The reply items of each action directory that requests select are built on first use,
// once per cache snapshot, and shared by all requests that see the snapshot.
// Thread-safe: every connection task selects at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cilogger/logger.h"
#include "common/error.h"
#include "endpoint/request_json.h"
#include "workflows/cache.h"
#include "workflows/selection.h"

namespace ciconfig::endpoint {

using workflows::StepGenerator;

class WorkflowSelector {
 public:
  // Selects from `workflows`, which must outlive the selector; `generate_step` is called once
  // per cache snapshot for each workflow of a selected action directory, from whichever
  // request thread selects that directory first.
  explicit WorkflowSelector(workflows::Workflows& workflows, StepGenerator generate_step = nullptr);
  ~WorkflowSelector();
  WorkflowSelector(const WorkflowSelector&) = delete;
  WorkflowSelector& operator=(const WorkflowSelector&) = delete;

  // Logs "incoming request" through `logger` and returns the reply body for `woodpecker`:
  // {"configs":[...]} and a line break. Fails when a notification step cannot be built. When
  // `answered` is given, it receives the snapshot that the body was made from.
  Result<std::string> HandleWorkflows(
      const cilogger::Logger& logger, const WoodpeckerRequest& woodpecker,
      std::shared_ptr<const workflows::WorkflowSnapshot>* answered = nullptr) const;

 private:
  class PreparedReplies;
  std::unique_ptr<PreparedReplies> replies_;
};

}  // namespace ciconfig::endpoint
