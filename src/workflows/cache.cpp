#include "workflows/cache.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "cilogger/logger.h"
#include "workflows/layout.h"
#include "workflows/walk.h"

namespace ciconfig::workflows {

// Scans run one at a time under `scan_mutex`, build their tree without touching `current`,
// and publish it by swapping the pointer under `publish_mutex`, which readers hold only
// long enough to copy the pointer.
struct Workflows::State {
  std::mutex scan_mutex;
  std::shared_ptr<const NotificationStep> step;  // guarded by scan_mutex
  std::atomic<int64_t> version{0};
  mutable std::mutex publish_mutex;
  std::shared_ptr<const WorkflowSnapshot> current = std::make_shared<const WorkflowSnapshot>();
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
              std::shared_ptr<const WorkflowSnapshot> previous)
      : log_(log), tree_(std::move(step), std::move(previous)) {}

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
    tree_.AddFile(name, content.value());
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
  const cilogger::Logger& log_;
  SnapshotBuilder tree_;
};

// `previous`, when given, is the tree that the scan replaces: its unchanged workflows keep
// their placements.
Result<std::unique_ptr<WorkflowSnapshot>> ScanTree(
    const std::string& root, const cilogger::Logger& log,
    std::shared_ptr<const NotificationStep> step,
    std::shared_ptr<const WorkflowSnapshot> previous = nullptr) {
  auto root_dir = TreeDirectory::OpenRoot(root);
  if (!root_dir.ok()) return root_dir.error();
  ScanVisitor scan(log, std::move(step), std::move(previous));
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
    std::shared_ptr<const NotificationStep> step) {
  ScanVisitor scan(log, std::move(step), nullptr);
  if (Error error = WalkTree(root, scan)) return error;
  return scan.Finish();
}

Error Workflows::ReadAll(const std::string& root, Revision revision) {
  std::lock_guard scan_lock(state_->scan_mutex);
  const int64_t version = state_->version.fetch_add(1) + 1;
  const cilogger::Logger log = cilogger::Default();
  log.Info("read all workflows", "root_dir", root);

  auto scanned = ScanTree(root, log, state_->step, Snapshot());
  if (!scanned.ok()) return scanned.error();
  std::unique_ptr<WorkflowSnapshot> tree = std::move(scanned).value();
  tree->SetOrigin(std::move(revision), version);
  std::shared_ptr<const WorkflowSnapshot> displaced = std::move(tree);
  const std::shared_ptr<const WorkflowSnapshot> serving = displaced;
  {
    std::lock_guard publish_lock(state_->publish_mutex);
    state_->current.swap(displaced);
  }
  // The displaced tree may be the last reference to it; it is freed here, outside the lock.
  displaced.reset();
  log.Info("workflows cache has been updated");
  // From here requests are answered from this tree: the record ties the cache version that
  // they log to the commit they are served from.
  log.Info("serving workflows", "revision", serving->revision().commit, "cache_version",
           serving->cache_version(), "workflows", serving->file_count());
  return Error();
}

void Workflows::UseNotificationStep(std::shared_ptr<const NotificationStep> step) {
  std::lock_guard scan_lock(state_->scan_mutex);
  state_->step = std::move(step);
}

std::shared_ptr<const WorkflowSnapshot> Workflows::Snapshot() const {
  std::lock_guard publish_lock(state_->publish_mutex);
  return state_->current;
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
