/*
 * Works out the order of a merged reply, with workflows compared by bare name. MergeOrder passes
 * central and received names alike through PipelineWorkflowName, so "build.yaml" and
 * ".woodpecker/build.yml" count as one workflow. It returns indexes into the two lists, and the
 * caller fetches the items.
 */
#include "endpoint/repository_workflows.h"

#include <algorithm>
#include <utility>

namespace ciconfig::endpoint {

// The match is exact and case-sensitive: "Merge" or an empty value gives nullopt.
std::optional<RepositoryWorkflows> ParseRepositoryWorkflows(std::string_view value) {
  if (value == "replace") return RepositoryWorkflows::kReplace;
  if (value == "fallback") return RepositoryWorkflows::kFallback;
  if (value == "merge") return RepositoryWorkflows::kMerge;
  return std::nullopt;
}

std::string_view PipelineWorkflowName(std::string_view file_name) {
  if (const size_t slash = file_name.rfind('/'); slash != std::string_view::npos) {
    file_name.remove_prefix(slash + 1);
  }
  for (const std::string_view ending : {".yaml", ".yml"}) {
    if (file_name.ends_with(ending)) {
      file_name.remove_suffix(ending.size());
      // Without this stop, "a.yml.yaml" would lose both endings and become "a" instead of "a.yml".
      break;
    }
  }
  return file_name;
}

std::vector<MergedItem> MergeOrder(const std::vector<std::string_view>& central_names,
                                   const std::vector<std::string_view>& received_names) {
  // The central workflows by workflow name; those of one name stay in reply order.
  std::vector<std::pair<std::string_view, size_t>> by_name;
  by_name.reserve(central_names.size());
  for (size_t c = 0; c < central_names.size(); ++c) {
    by_name.emplace_back(PipelineWorkflowName(central_names[c]), c);
  }
  std::stable_sort(by_name.begin(), by_name.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<bool> placed(central_names.size(), false);

  std::vector<MergedItem> merged;
  merged.reserve(received_names.size() + central_names.size());
  // Central a.yml, b.yml, a.yaml with received x, a gives received 0, central 0, central 2; the
  // last loop then adds central 1.
  for (size_t r = 0; r < received_names.size(); ++r) {
    const std::string_view name = PipelineWorkflowName(received_names[r]);
    // The comparison looks at names only, so the 0 in the probe is a mere filler.
    const auto namesakes = std::equal_range(
        by_name.begin(), by_name.end(), std::pair<std::string_view, size_t>(name, 0),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    if (namesakes.first == namesakes.second) {
      merged.push_back(MergedItem{false, r});
      continue;
    }
    // An earlier received item of this name already gave its place to the central ones.
    if (placed[namesakes.first->second]) continue;
    for (auto it = namesakes.first; it != namesakes.second; ++it) {
      merged.push_back(MergedItem{true, it->second});
      placed[it->second] = true;
    }
  }
  // Walks the original list, not by_name, so the rest keep reply order instead of name order.
  for (size_t c = 0; c < central_names.size(); ++c) {
    if (!placed[c]) merged.push_back(MergedItem{true, c});
  }
  return merged;
}

}  // namespace ciconfig::endpoint
