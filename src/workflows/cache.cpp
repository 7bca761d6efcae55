#include "workflows/cache.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "cilogger/logger.h"
#include "workflows/channel_build.h"
#include "workflows/layout.h"
#include "workflows/walk.h"

namespace ciconfig::workflows {

// Scans run one at a time under `scan_mutex`, build their trees without touching `served`,
// and publish them by swapping the pointer under `publish_mutex`, which readers hold only
// long enough to copy the pointer.
struct Workflows::State {
  std::mutex scan_mutex;
  // The texts of every tree the cache builds, placed for the step in use.
  std::shared_ptr<ContentStore> store = std::make_shared<ContentStore>();  // guarded by scan_mutex
  std::atomic<int64_t> version{0};
  mutable std::mutex publish_mutex;
  std::shared_ptr<const ServedTrees> served = std::make_shared<const ServedTrees>(
      ServedTrees{std::make_shared<const WorkflowSnapshot>(), nullptr});

  // Puts `trees` into service; the trees they replace are freed by the caller, outside the
  // lock, when it held the last reference.
  std::shared_ptr<const ServedTrees> Publish(std::shared_ptr<const ServedTrees> trees) {
    std::lock_guard publish_lock(publish_mutex);
    served.swap(trees);
    return trees;
  }
};

namespace {

// Builds the snapshot from a walk of the tree, logging as it goes. A workflow link that leads
// out of the work tree, and a workflow file or directory that fails for a reason of its own
// (a dangling link, not a regular file, too large, no permission), is skipped with a warning,
// so that one such commit neither serves the host's files nor stops the service. Any other
// failure (no descriptors or memory left) stops the scan: skipping then would publish a tree
// with parts missing for no fault of the tree.
class ScanVisitor final : public TreeVisitor {
 public:
  ScanVisitor(const cilogger::Logger& log, std::shared_ptr<const NotificationStep> step,
              std::shared_ptr<const WorkflowSnapshot> previous, std::shared_ptr<ContentStore> store)
      : log_(log), tree_(std::move(step), std::move(previous), std::move(store)) {}

  void Enter(const std::string& suffix, const std::string& action) override {
    if (action.empty()) {
      log_.Debug("list suffix", "suffix", suffix);
      tree_.AddSuffix(suffix);
    } else {
      log_.Debug("list action", "suffix", suffix, "action", action);
      tree_.AddAction(action);
    }
  }

  void Skip(const std::string& suffix, const std::string& action, const DirEntry& entry) override {
    // Every file of an action directory is logged, workflow or not.
    if (!action.empty() && !entry.is_directory) {
      log_.Debug("list workflow", "suffix", suffix, "action", action, "workflow", entry.name);
    }
  }

  Error Workflow(const std::string& suffix, const std::string& action, const std::string& name,
                 Result<std::string> content) override {
    return Take(suffix, action, name, std::move(content), nullptr);
  }

  // A file whose blob the store holds is taken from there, unread.
  Error WorkflowBlob(const std::string& suffix, const std::string& action, const std::string& name,
                     const BlobId& blob,
                     const std::function<Result<std::string>()>& read) override {
    const StoredText* stored = tree_.AddStoredFile(name, blob);
    if (stored == nullptr) return Take(suffix, action, name, read(), &blob);
    log_.Debug("list workflow", "suffix", suffix, "action", action, "workflow", name);
    log_.Debug("update workflow", "suffix", suffix, "action", action, "workflow", name, "content",
               stored->text());
    return Error();
  }

  Error Unlisted(const std::string& suffix, const std::string& action,
                 const Error& error) override {
    if (error.IsUnreadable() && action.empty()) {
      log_.Warn("skip workflow directory", "suffix", suffix, "error", error);
      return Error();
    }
    if (error.IsUnreadable()) {
      log_.Warn("skip workflow directory", "suffix", suffix, "action", action, "error", error);
      return Error();
    }
    if (action.empty()) {
      log_.Error("failed to list actions", "suffix", suffix);
    } else {
      log_.Error("failed to list workflows", "suffix", suffix, "action", action);
    }
    return error;
  }

  // The snapshot, after a warning for each workflow whose step cannot be placed.
  std::unique_ptr<WorkflowSnapshot> Finish() {
    std::unique_ptr<WorkflowSnapshot> snapshot = tree_.Finish();
    for (size_t s = 0; s < snapshot->suffix_count(); ++s) {
      const WorkflowSnapshot::Range actions = snapshot->actions(s);
      for (size_t a = actions.begin; a < actions.end; ++a) {
        const WorkflowSnapshot::Range files = snapshot->files(a);
        for (size_t f = files.begin; f < files.end; ++f) {
          const Unplaced unplaced = snapshot->unplaced(f);
          if (unplaced == Unplaced::kNo) continue;
          log_.Warn("notification step appended to the end of the workflow", "suffix",
                    snapshot->suffix_name(s), "action", snapshot->action_name(a), "workflow",
                    snapshot->file_name(f), "reason", Describe(unplaced));
        }
      }
    }
    return snapshot;
  }

 private:
  // A workflow file's content, or the error of reading it; read as the blob `blob` when given.
  Error Take(const std::string& suffix, const std::string& action, const std::string& name,
             Result<std::string> content, const BlobId* blob) {
    log_.Debug("list workflow", "suffix", suffix, "action", action, "workflow", name);
    if (!content.ok() && content.error().IsOutsideWorkTree()) {
      log_.Warn("skip workflow link", "suffix", suffix, "action", action, "workflow", name, "error",
                content.error());
      return Error();
    }
    if (!content.ok() && content.error().IsUnreadable()) {
      log_.Warn("skip workflow file", "suffix", suffix, "action", action, "workflow", name, "error",
                content.error());
      return Error();
    }
    if (!content.ok()) {
      log_.Error("failed to read workflow", "suffix", suffix, "action", action, "workflow", name);
      return content.error();
    }
    log_.Debug("update workflow", "suffix", suffix, "action", action, "workflow", name, "content",
               content.value());
    tree_.AddFile(name, content.value(), blob);
    return Error();
  }

  const cilogger::Logger& log_;
  SnapshotBuilder tree_;
};

// `previous`, when given, is the tree that the scan replaces: its unchanged workflows keep
// their placements.
Result<std::unique_ptr<WorkflowSnapshot>> ScanTree(
    const std::string& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step,
    std::shared_ptr<const WorkflowSnapshot> previous = nullptr,
    std::shared_ptr<ContentStore> store = nullptr) {
  auto root_dir = TreeDirectory::OpenRoot(root);
  if (!root_dir.ok()) return root_dir.error();
  ScanVisitor scan(log, std::move(step), std::move(previous), std::move(store));
  if (Error error = WalkTree(root_dir.value(), scan)) return error;
  return scan.Finish();
}

}  // namespace

Workflows::Workflows() : state_(std::make_shared<State>()) {}

Result<std::shared_ptr<const WorkflowSnapshot>> ScanWorkflows(
    const std::string& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step) {
  auto scanned = ScanTree(root, log, std::move(step));
  if (!scanned.ok()) return scanned.error();
  return std::shared_ptr<const WorkflowSnapshot>(std::move(scanned).value());
}

Result<std::unique_ptr<WorkflowSnapshot>> ScanWorkflows(
    const WalkableDirectory& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step, std::shared_ptr<ContentStore> store) {
  ScanVisitor scan(log, std::move(step), nullptr, std::move(store));
  if (Error error = WalkTree(root, scan)) return error;
  return scan.Finish();
}

namespace {

// channels.yaml at the top of the work tree of the clone at `data_dir`, as a scan finds it.
ChannelsInput ReadChannelsInput(const std::string& data_dir) {
  ChannelsInput input;
  Result<std::optional<std::string>> text = ReadChannelsFile(data_dir);
  if (!text.ok()) {
    input.present = true;
    input.read_error = text.error();
  } else if (text.value()) {
    input.present = true;
    input.text = std::move(*text.value());
  }
  return input;
}

// The channels of `trees` when their texts lie in `store`: what a new build may keep of them.
const ChannelSet* KeptChannels(const ServedTrees& trees, const ContentStore& store) {
  if (!trees.channels) return nullptr;
  for (const ServedChannel& channel : trees.channels->channels()) {
    if (channel.snapshot && channel.snapshot->store().get() != &store) return nullptr;
  }
  return trees.channels.get();
}

}  // namespace

Error Workflows::ReadAll(const std::string& root, Revision revision,
                         const ChannelSource* channels) {
  std::lock_guard scan_lock(state_->scan_mutex);
  const int64_t version = state_->version.fetch_add(1) + 1;
  const cilogger::Logger log = cilogger::Default();
  log.Info("read all workflows", "root_dir", root);

  const std::shared_ptr<const ServedTrees> before = Served();
  auto scanned = ScanTree(root, log, nullptr, before->followed, state_->store);
  if (!scanned.ok()) return scanned.error();
  std::unique_ptr<WorkflowSnapshot> tree = std::move(scanned).value();
  tree->SetOrigin(std::move(revision), version);
  auto trees = std::make_shared<ServedTrees>();
  trees->followed = std::move(tree);
  if (channels != nullptr) {
    trees->channels =
        BuildChannels(ReadChannelsInput(channels->data_dir), KeptChannels(*before, *state_->store),
                      *channels, state_->store, version, log);
  }
  const std::shared_ptr<const ServedTrees> serving = trees;
  // The displaced trees may hold the last references to theirs; they are freed here, outside
  // the lock, once the channels' records no longer need them.
  std::shared_ptr<const ServedTrees> displaced = state_->Publish(std::move(trees));
  log.Info("workflows cache has been updated");
  // From here requests are answered from this tree: the record ties the cache version that
  // they log to the commit they are served from.
  log.Info("serving workflows", "revision", serving->followed->revision().commit, "cache_version",
           serving->followed->cache_version(), "workflows", serving->followed->file_count());
  if (channels != nullptr) {
    LogChannels(serving->channels.get(), displaced->channels.get(), /*file_records=*/true, log);
  }
  displaced.reset();
  return Error();
}

void Workflows::RefreshChannels(const ChannelSource& channels) {
  std::lock_guard scan_lock(state_->scan_mutex);
  const std::shared_ptr<const ServedTrees> before = Served();
  if (!before->channels || !before->channels->file_error().empty()) return;
  const cilogger::Logger log = cilogger::Default();
  std::shared_ptr<const ChannelSet> rebuilt =
      BuildChannels(before->channels->input(), KeptChannels(*before, *state_->store), channels,
                    state_->store, state_->version.load(), log);
  if (rebuilt && SameService(*rebuilt, *before->channels)) {
    // Nothing moved; the warnings of the channels that still do not resolve are this cycle's.
    LogChannels(before->channels.get(), before->channels.get(), /*file_records=*/false, log);
    return;
  }
  auto trees = std::make_shared<ServedTrees>(ServedTrees{before->followed, std::move(rebuilt)});
  const std::shared_ptr<const ServedTrees> serving = trees;
  std::shared_ptr<const ServedTrees> displaced = state_->Publish(std::move(trees));
  LogChannels(serving->channels.get(), displaced->channels.get(), /*file_records=*/false, log);
}

void Workflows::UseNotificationStep(std::shared_ptr<const NotificationStep> step) {
  std::lock_guard scan_lock(state_->scan_mutex);
  state_->store = std::make_shared<ContentStore>(std::move(step));
}

std::shared_ptr<const WorkflowSnapshot> Workflows::Snapshot() const { return Served()->followed; }

std::shared_ptr<const ServedTrees> Workflows::Served() const {
  std::lock_guard publish_lock(state_->publish_mutex);
  return state_->served;
}

std::vector<std::string> Workflows::ListSuffx() const {
  const auto snapshot = Snapshot();
  std::vector<std::string> names;
  names.reserve(snapshot->suffix_count());
  for (size_t s = 0; s < snapshot->suffix_count(); ++s) {
    names.emplace_back(snapshot->suffix_name(s));
  }
  return names;
}

std::vector<std::string> Workflows::ListAction(std::string_view suffix) const {
  const auto snapshot = Snapshot();
  std::vector<std::string> names;
  const std::optional<size_t> s = snapshot->FindSuffix(suffix);
  if (!s) return names;
  const WorkflowSnapshot::Range actions = snapshot->actions(*s);
  names.reserve(actions.end - actions.begin);
  for (size_t a = actions.begin; a < actions.end; ++a) names.emplace_back(snapshot->action_name(a));
  return names;
}

std::vector<std::string> Workflows::ListWorkflow(std::string_view suffix,
                                                 std::string_view action) const {
  const auto snapshot = Snapshot();
  std::vector<std::string> names;
  const std::optional<size_t> s = snapshot->FindSuffix(suffix);
  if (!s) return names;
  const std::optional<size_t> a = snapshot->FindAction(*s, action);
  if (!a) return names;
  const WorkflowSnapshot::Range files = snapshot->files(*a);
  names.reserve(files.end - files.begin);
  for (size_t f = files.begin; f < files.end; ++f) names.emplace_back(snapshot->file_name(f));
  return names;
}

std::string Workflows::GetWorkflow(std::string_view suffix, std::string_view action,
                                   std::string_view file) const {
  const auto snapshot = Snapshot();
  const std::optional<size_t> s = snapshot->FindSuffix(suffix);
  if (!s) return "";
  const std::optional<size_t> a = snapshot->FindAction(*s, action);
  if (!a) return "";
  const std::optional<size_t> f = snapshot->FindFile(*a, file);
  if (!f) return "";
  return std::string(snapshot->content(*f));
}

int64_t Workflows::GetVersion() const { return state_->version.load(); }

Workflows& ProcessWorkflows() {
  static Workflows instance;
  return instance;
}

}  // namespace ciconfig::workflows
