// What the service does with the configuration that the CI server sends along, the workflow
// files it already has for the pipeline (the repository's own, or an earlier extension's
// reply): the three modes of --repository-workflows, the name by which the CI server tells
// workflows apart, and the order of a merged reply.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ciconfig::endpoint {

// The CI server replaces its configuration with a 200 reply's items and keeps it on a 204.
enum class RepositoryWorkflows {
  // The selected central workflows replace what the CI server has, even when there are none.
  kReplace,
  // As kReplace, but with no central workflow selected the reply is 204: the CI server keeps
  // what it has.
  kFallback,
  // What the CI server has, each item replaced in its place by the central workflows of its
  // name, then the other central workflows; 204 with no central workflow selected.
  kMerge,
};

// The mode that an option value names: "replace", "fallback" or "merge".
std::optional<RepositoryWorkflows> ParseRepositoryWorkflows(std::string_view value);

// The name by which the CI server knows a workflow: the file name without its directories and
// without one final ".yaml" or ".yml" (".woodpecker/build.yml" is "build").
std::string_view PipelineWorkflowName(std::string_view file_name);

// One item of a merged reply: a central workflow or a received item, by its index in its list.
struct MergedItem {
  bool central = false;
  size_t index = 0;
  bool operator==(const MergedItem&) const = default;
};

// The items of a merged reply, from the file names of the central workflows (in reply order)
// and the names of the received items (in the order received). The received items come
// first, in their order; the first one whose workflow name some central workflows bear is
// replaced, in its place, by all of them in their order, and later received items of that
// name are dropped, so that every workflow name the central workflows bear is theirs alone.
// The central workflows that no received item names follow in their order.
std::vector<MergedItem> MergeOrder(const std::vector<std::string_view>& central_names,
                                   const std::vector<std::string_view>& received_names);

}  // namespace ciconfig::endpoint
