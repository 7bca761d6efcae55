#include "check/render.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <variant>

#include "check/findings.h"
#include "cilogger/logger.h"
#include "cli/parser.h"
#include "common/quote.h"
#include "endpoint/reply_json.h"
#include "endpoint/utf8.h"
#include "reposync/git_support.h"
#include "workflows/cache.h"
#include "workflows/channel_build.h"
#include "workflows/channels.h"
#include "workflows/commit_tree.h"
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
  return RenderSelection(*scanned.value(), repository_name, event);
}

Result<std::vector<RenderedItem>> RenderSelection(const workflows::WorkflowSnapshot& snapshot,
                                                  std::string_view repository_name,
                                                  std::string_view event) {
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

namespace {

// The tree that answers a render, and the comment line that says which when it is not the work
// tree's; or the error of loading it.
struct AnsweringTree {
  std::shared_ptr<const workflows::WorkflowSnapshot> snapshot;
  Error error;
  std::string note;
};

CommandOutcome UsageError(std::string message) {
  return CommandOutcome{cli::kUsageErrorStatus, "", std::move(message)};
}

// The clone of the work tree at `path`, for what names a commit (`what`, for the error).
Result<reposync::GitRepositoryPtr> OpenClone(const std::string& path, std::string_view what) {
  reposync::EnsureGitStarted();
  // A work tree that another user cloned is read all the same; nothing in it is run.
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  git_repository* raw = nullptr;
  const int rc =
      git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  reposync::GitRepositoryPtr repo(raw);
  if (rc != 0) {
    Error error = reposync::LastGitError(rc).WithPrefix(
        std::string(what) + ": " + Quote(path) + " is no clone of the workflow repository: ");
    git_error_clear();
    return error;
  }
  return repo;
}

// The workflows of `commit` of `repo`, read as the service reads a channel's.
AnsweringTree ReadCommit(git_repository* repo, const git_oid& commit, const std::string& path,
                         const std::shared_ptr<const workflows::NotificationStep>& step,
                         std::string note) {
  workflows::CommitTreeOptions options;
  options.display_root = workflows::WorkflowRoot(path);
  if (char real[PATH_MAX]; realpath(path.c_str(), real) != nullptr) options.work_tree_path = real;
  auto read = workflows::ReadCommitWorkflows(repo, commit, options, cilogger::Discard(),
                                             std::make_shared<workflows::ContentStore>(step));
  if (!read.ok()) return AnsweringTree{nullptr, read.error(), ""};
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit);
  return AnsweringTree{std::move(read).value(), Error(), note + ", commit " + hex + ")\n"};
}

// The channel's tree: its ref's commit in the clone.
// With `required` (the channel is asked for by name) a PATH that is no clone, or a ref that
// does not resolve, is the render's failure; else nullopt, and the followed branch answers.
std::optional<std::variant<AnsweringTree, CommandOutcome>> ChannelTree(
    const RenderOptions& options, const workflows::ChannelEntry& channel,
    const std::shared_ptr<const workflows::NotificationStep>& step, bool required) {
  auto repo = OpenClone(options.Path, "--channel");
  if (!repo.ok()) {
    if (!required) return std::nullopt;
    return UsageError(repo.error().message());
  }
  auto resolved = workflows::ResolveChannelRef(repo.value().get(), channel.ref, nullptr);
  if (!resolved.ok()) {
    if (!required) return std::nullopt;
    return CommandOutcome{1, "",
                          "channel " + Quote(channel.name) + ": ref " + Quote(channel.ref) +
                              " does not resolve: " + resolved.error().message() +
                              "; the service serves the followed branch to its repositories"};
  }
  return ReadCommit(repo.value().get(), resolved.value().commit, options.Path, step,
                    "# channel " + channel.name + " (ref " + channel.ref);
}

// What answers: --revision's commit; --channel's tree; or, as the service chooses, the channel
// of the repository when channels.yaml names one whose ref resolves, else the work tree.
std::variant<AnsweringTree, CommandOutcome> ChooseTree(
    const RenderOptions& options, std::shared_ptr<const workflows::NotificationStep> step) {
  const auto work_tree = [&]() -> AnsweringTree {
    auto scanned =
        workflows::ScanWorkflows(workflows::WorkflowRoot(options.Path), cilogger::Discard(), step);
    if (!scanned.ok()) return AnsweringTree{nullptr, scanned.error(), ""};
    return AnsweringTree{std::move(scanned).value(), Error(), ""};
  };
  if (!options.Revision.empty()) {
    auto repo = OpenClone(options.Path, "--revision");
    if (!repo.ok()) return UsageError(repo.error().message());
    git_object* raw = nullptr;
    int rc = git_revparse_single(&raw, repo.value().get(), options.Revision.c_str());
    std::unique_ptr<git_object, reposync::GitDeleter<git_object, git_object_free>> object(raw);
    git_object* peeled = nullptr;
    if (rc == 0) rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT);
    std::unique_ptr<git_object, reposync::GitDeleter<git_object, git_object_free>> commit(peeled);
    if (rc != 0) {
      Error error = reposync::LastGitError(rc).WithPrefix(
          "--revision: revision " + Quote(options.Revision) + " names no commit: ");
      git_error_clear();
      return CommandOutcome{1, "", error.message()};
    }
    return ReadCommit(repo.value().get(), *git_object_id(commit.get()), options.Path, step,
                      "# revision " + options.Revision + " (");
  }
  if (options.Channel == workflows::kDefaultChannel) return work_tree();
  auto text = workflows::ReadChannelsFile(options.Path);
  if (!text.ok()) return CommandOutcome{1, "", text.error().message()};
  if (!text.value()) {
    if (!options.Channel.empty()) {
      return UsageError("--channel: " + Quote(options.Path) + " has no channels.yaml");
    }
    return work_tree();
  }
  const workflows::ChannelsFile file = workflows::ParseChannels(*text.value());
  if (!file.FirstError().empty()) {
    if (!options.Channel.empty()) {
      return CommandOutcome{1, "", file.FirstError() + " (the file is refused)"};
    }
    // The service serves the followed branch to everyone.
    return work_tree();
  }
  if (!options.Channel.empty()) {
    std::string names;
    for (const workflows::ChannelEntry& channel : file.channels) {
      if (channel.name == options.Channel) return *ChannelTree(options, channel, step, true);
      names += (names.empty() ? "" : ", ") + channel.name;
    }
    return UsageError("--channel: channels.yaml names no channel " + Quote(options.Channel) + " (" +
                      (names.empty() ? "it names none" : names) + ")");
  }
  for (const workflows::ChannelEntry& channel : file.channels) {
    for (const std::string& pattern : channel.repositories) {
      if (!workflows::MatchesRepository(pattern, options.Repo)) continue;
      // A channel whose ref does not resolve gives way to the followed branch, as in the
      // service; a PATH that is no clone resolves no ref.
      std::optional<std::variant<AnsweringTree, CommandOutcome>> tree =
          ChannelTree(options, channel, step, false);
      return tree ? std::move(*tree) : work_tree();
    }
  }
  return work_tree();
}

}  // namespace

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
  if (!options.Channel.empty() && !options.Revision.empty()) {
    return UsageError("--channel and --revision both name what answers; give one");
  }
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
  std::variant<AnsweringTree, CommandOutcome> chosen = ChooseTree(options, std::move(step).value());
  if (auto* failed = std::get_if<CommandOutcome>(&chosen)) return std::move(*failed);
  const AnsweringTree& answering = std::get<AnsweringTree>(chosen);
  Result<std::vector<RenderedItem>> items =
      answering.snapshot ? RenderSelection(*answering.snapshot, name, options.Event)
                         : Result<std::vector<RenderedItem>>(answering.error);
  if (!items.ok()) {
    return CommandOutcome{1, "",
                          items.error().WithPrefix("the service cannot load the tree: ").message()};
  }
  const std::optional<std::vector<RenderedItem>> reply =
      ReplyInMode(mode, std::move(items).value(), std::move(received));
  // The text form says what answered when it is not the work tree.
  const std::string note = options.Format == "json" ? "" : answering.note;
  if (!reply) {
    // The reply of a 204 has no body; the text form says why.
    return CommandOutcome{0,
                          options.Format == "json"
                              ? ""
                              : note +
                                    "# 204 No Content: no central workflow is selected, the CI "
                                    "server keeps the configuration it has\n",
                          ""};
  }
  return CommandOutcome{
      0, options.Format == "json" ? FormatReplyBody(*reply) : note + FormatDocuments(*reply), ""};
}

}  // namespace ciconfig::check
