#include "check/render.h"

#include <memory>
#include <utility>

#include "check/findings.h"
#include "cilogger/logger.h"
#include "cli/parser.h"
#include "common/quote.h"
#include "endpoint/reply_json.h"
#include "workflows/cache.h"
#include "workflows/notification.h"
#include "workflows/selection.h"

namespace ciconfig::check {

Result<std::vector<RenderedItem>> RenderReply(const std::string& root,
                                              std::string_view repository_name,
                                              std::string_view event) {
  auto scanned = workflows::ScanWorkflows(root, cilogger::Discard());
  if (!scanned.ok()) return scanned.error();
  const workflows::WorkflowSnapshot& snapshot = *scanned.value();
  const workflows::StepGenerator generate_step = workflows::GenerateNotification;
  std::vector<RenderedItem> items;
  for (const workflows::SelectedAction& selected :
       workflows::SelectedActions(snapshot, repository_name, event)) {
    const workflows::WorkflowSnapshot::Range files = snapshot.files(selected.action);
    for (size_t f = files.begin; f < files.end; ++f) {
      Result<std::string> data =
          workflows::ServedText(snapshot.file_name(f), snapshot.content(f), generate_step);
      if (!data.ok()) return data.error();
      items.push_back(RenderedItem{
          "workflows/" + std::string(snapshot.suffix_name(selected.suffix)) + "/" +
              std::string(snapshot.action_name(selected.action)) + "/" +
              std::string(snapshot.file_name(f)),
          endpoint::ConfigItem{std::string(snapshot.file_name(f)), std::move(data).value()}});
    }
  }
  return items;
}

std::string FormatDocuments(const std::vector<RenderedItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "---\n";
    out += "# " + OnOneLine(items[i].item.Name) + " (" + OnOneLine(items[i].source) + ")\n";
    // The served text always ends with a line break: the one after the workflow's own text,
    // or the last of the notification step.
    out += items[i].item.Data;
  }
  return out;
}

std::string FormatReplyBody(const std::vector<RenderedItem>& items) {
  std::vector<std::string> fragments;
  fragments.reserve(items.size());
  for (const RenderedItem& rendered : items) {
    fragments.push_back(endpoint::EncodeConfigItem(rendered.item));
  }
  std::vector<const std::string*> parts;
  for (const std::string& fragment : fragments) parts.push_back(&fragment);
  return endpoint::EncodeReply(parts);
}

CommandOutcome Render(const RenderOptions& options) {
  // The service matches the repository's name only; the owner is what the request names
  // besides it, up to the last slash (a group path may hold several).
  const size_t slash = options.Repo.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == options.Repo.size()) {
    return CommandOutcome{cli::kUsageErrorStatus, "",
                          "--repo: expected OWNER/NAME but got " + Quote(options.Repo)};
  }
  const std::string_view name = std::string_view(options.Repo).substr(slash + 1);
  if (auto root = OpenWorkTree(options.Path); !root.ok()) {
    return CommandOutcome{cli::kUsageErrorStatus, "", root.error().message()};
  }
  auto items = RenderReply(workflows::WorkflowRoot(options.Path), name, options.Event);
  if (!items.ok()) {
    return CommandOutcome{1, "",
                          items.error().WithPrefix("the service cannot load the tree: ").message()};
  }
  return CommandOutcome{
      0, options.Format == "json" ? FormatReplyBody(items.value()) : FormatDocuments(items.value()),
      ""};
}

}  // namespace ciconfig::check
