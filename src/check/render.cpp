#include "check/render.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "check/findings.h"
#include "cilogger/logger.h"
#include "cli/parser.h"
#include "common/quote.h"
#include "endpoint/reply_json.h"
#include "endpoint/utf8.h"
#include "workflows/cache.h"
#include "workflows/layout.h"
#include "workflows/notification.h"
#include "workflows/selection.h"

namespace ciconfig::check {

Result<std::vector<RenderedItem>> RenderAction(const workflows::WorkflowSnapshot& snapshot,
                                               size_t suffix, size_t action) {
  // The step the snapshot was placed for builds the texts, as in the service.
  const workflows::StepGenerator generate_step =
      workflows::GeneratorOf(snapshot.notification_step());
  std::vector<RenderedItem> items;
  const workflows::WorkflowSnapshot::Range files = snapshot.files(action);
  for (size_t f = files.begin; f < files.end; ++f) {
    Result<std::string> data = workflows::ServedText(snapshot.file_name(f), snapshot.content(f),
                                                     snapshot.placement(f), generate_step);
    if (!data.ok()) return data.error();
    items.push_back(RenderedItem{
        "workflows/" + std::string(snapshot.suffix_name(suffix)) + "/" +
            std::string(snapshot.action_name(action)) + "/" + std::string(snapshot.file_name(f)),
        endpoint::ConfigItem{std::string(snapshot.file_name(f)), std::move(data).value()}});
  }
  return items;
}

Result<std::vector<RenderedItem>> RenderReply(
    const std::string& root, std::string_view repository_name, std::string_view event,
    std::shared_ptr<const workflows::NotificationStep> step) {
  auto scanned = workflows::ScanWorkflows(root, cilogger::Discard(), std::move(step));
  if (!scanned.ok()) return scanned.error();
  const workflows::WorkflowSnapshot& snapshot = *scanned.value();
  std::vector<RenderedItem> items;
  for (const workflows::SelectedAction& selected :
       workflows::SelectedActions(snapshot, repository_name, event)) {
    Result<std::vector<RenderedItem>> action =
        RenderAction(snapshot, selected.suffix, selected.action);
    if (!action.ok()) return action.error();
    items.insert(items.end(), std::make_move_iterator(action.value().begin()),
                 std::make_move_iterator(action.value().end()));
  }
  return items;
}

namespace {

// The whole regular file at `path`, or nullopt with errno set.
std::optional<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    errno = err;
    return std::nullopt;
  }
  return text;
}

}  // namespace

Result<std::vector<std::string>> ConfigurationFiles(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return SystemError("open", dir, errno);
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!workflows::IsWorkflowFileName(name)) continue;
    struct stat info;
    // What a check-out holds as a link, the CI server reads as the file it leads to.
    if (::stat((dir + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files.push_back(name);
    }
  }
  ::closedir(listing);
  std::sort(files.begin(), files.end());
  return files;
}

Result<std::vector<RenderedItem>> ReadConfiguration(const std::string& dir,
                                                    const std::vector<std::string>& files) {
  std::vector<RenderedItem> items;
  for (const std::string& file : files) {
    const std::string path = dir + "/" + file;
    std::optional<std::string> text = ReadWhole(path);
    if (!text) return SystemError("read", path, errno);
    items.push_back(
        RenderedItem{path, endpoint::ConfigItem{".woodpecker/" + endpoint::CoerceUtf8(file),
                                                endpoint::CoerceUtf8(*text)}});
  }
  return items;
}

std::optional<std::vector<RenderedItem>> ReplyInMode(endpoint::RepositoryWorkflows mode,
                                                     std::vector<RenderedItem> central,
                                                     std::vector<RenderedItem> received) {
  using endpoint::RepositoryWorkflows;
  // The received items, which the CI server keeps; with none, the 204 keeps what it has.
  if (central.empty() && mode != RepositoryWorkflows::kReplace) {
    if (received.empty()) return std::nullopt;
    return received;
  }
  if (mode != RepositoryWorkflows::kMerge) return central;
  std::vector<std::string_view> central_names;
  for (const RenderedItem& rendered : central) central_names.push_back(rendered.item.Name);
  std::vector<std::string_view> received_names;
  for (const RenderedItem& rendered : received) received_names.push_back(rendered.item.Name);
  std::vector<RenderedItem> merged;
  for (const endpoint::MergedItem& at : endpoint::MergeOrder(central_names, received_names)) {
    merged.push_back(at.central ? central[at.index] : received[at.index]);
  }
  return merged;
}

std::string FormatDocuments(const std::vector<RenderedItem>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "---\n";
    out += "# " + OnOneLine(items[i].item.Name) + " (" + OnOneLine(items[i].source) + ")\n";
    // A served text always ends with a line break: the one after the workflow's own text, or
    // the last of the notification step. A received one may not.
    out += items[i].item.Data;
    if (!out.ends_with('\n')) out += '\n';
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
  auto step = workflows::StepOfOption(options.NotificationStep);
  if (!step.ok()) return CommandOutcome{cli::kUsageErrorStatus, "", step.error().message()};
  if (auto root = OpenWorkTree(options.Path); !root.ok()) {
    return CommandOutcome{cli::kUsageErrorStatus, "", root.error().message()};
  }
  // The parser admits only the three values.
  const endpoint::RepositoryWorkflows mode =
      endpoint::ParseRepositoryWorkflows(options.RepositoryWorkflows)
          .value_or(endpoint::RepositoryWorkflows::kReplace);
  std::vector<RenderedItem> received;
  if (!options.Configuration.empty()) {
    const auto files = ConfigurationFiles(options.Configuration);
    if (!files.ok()) {
      return CommandOutcome{cli::kUsageErrorStatus, "",
                            files.error().WithPrefix("--configuration: ").message()};
    }
    auto read = ReadConfiguration(options.Configuration, files.value());
    if (!read.ok()) {
      return CommandOutcome{1, "", read.error().WithPrefix("--configuration: ").message()};
    }
    received = std::move(read).value();
  }
  auto items = RenderReply(workflows::WorkflowRoot(options.Path), name, options.Event,
                           std::move(step).value());
  if (!items.ok()) {
    return CommandOutcome{1, "",
                          items.error().WithPrefix("the service cannot load the tree: ").message()};
  }
  const std::optional<std::vector<RenderedItem>> reply =
      ReplyInMode(mode, std::move(items).value(), std::move(received));
  if (!reply) {
    // The reply of a 204 has no body; the text form says why.
    return CommandOutcome{0,
                          options.Format == "json" ? ""
                                                   : "# 204 No Content: no central workflow is "
                                                     "selected, the CI server keeps the "
                                                     "configuration it has\n",
                          ""};
  }
  return CommandOutcome{
      0, options.Format == "json" ? FormatReplyBody(*reply) : FormatDocuments(*reply), ""};
}

}  // namespace ciconfig::check
