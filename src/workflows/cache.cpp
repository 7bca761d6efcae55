#include "workflows/cache.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "cilogger/logger.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {

// Scans run one at a time under `scan_mutex`, build their tree without touching `current`,
// and publish it by swapping the pointer under `publish_mutex`, which readers hold only
// long enough to copy the pointer.
struct Workflows::State {
  std::mutex scan_mutex;
  std::atomic<int64_t> version{0};
  mutable std::mutex publish_mutex;
  std::shared_ptr<const WorkflowSnapshot> current = std::make_shared<const WorkflowSnapshot>();
};

namespace {

// A directory of the tree, open, and its entries.
struct Listed {
  workflows::TreeDirectory dir;
  std::vector<workflows::DirEntry> entries;
};

Result<Listed> OpenAndList(const workflows::TreeDirectory& parent, const std::string& name) {
  auto dir = parent.Subdirectory(name);
  if (!dir.ok()) return dir.error();
  auto entries = dir.value().List();
  if (!entries.ok()) return entries.error();
  return Listed{std::move(dir).value(), std::move(entries).value()};
}

// Reads the tree below `root` into `tree`, logging as it goes. Stops at the first failure;
// a workflow link that leads out of the work tree is skipped with a warning instead, so
// that one such commit neither serves the host's files nor stops the service.
Error ScanTree(const workflows::TreeDirectory& root,
               const std::vector<workflows::DirEntry>& suffixes, SnapshotBuilder& tree,
               const cilogger::Logger& log) {
  for (const auto& suffix_entry : suffixes) {
    if (!suffix_entry.is_directory) continue;
    const std::string& suffix = suffix_entry.name;
    log.Debug("list suffix", "suffix", suffix);
    tree.AddSuffix(suffix);
    auto suffix_dir = OpenAndList(root, suffix);
    if (!suffix_dir.ok()) {
      log.Error("failed to list actions", "suffix", suffix);
      return suffix_dir.error();
    }
    for (const auto& action_entry : suffix_dir.value().entries) {
      if (!action_entry.is_directory) continue;
      const std::string& action = action_entry.name;
      log.Debug("list action", "suffix", suffix, "action", action);
      tree.AddAction(action);
      auto action_dir = OpenAndList(suffix_dir.value().dir, action);
      if (!action_dir.ok()) {
        log.Error("failed to list workflows", "suffix", suffix, "action", action);
        return action_dir.error();
      }
      for (const auto& file_entry : action_dir.value().entries) {
        if (file_entry.is_directory) continue;
        const std::string& name = file_entry.name;
        log.Debug("list workflow", "suffix", suffix, "action", action, "workflow", name);
        if (!workflows::IsWorkflowFileName(name)) continue;
        auto content = action_dir.value().dir.ReadFile(name);
        if (!content.ok() && content.error().IsOutsideWorkTree()) {
          log.Warn("skip workflow link", "suffix", suffix, "action", action, "workflow", name,
                   "error", content.error());
          continue;
        }
        if (!content.ok()) {
          log.Error("failed to read workflow", "suffix", suffix, "action", action, "workflow",
                    name);
          return content.error();
        }
        log.Debug("update workflow", "suffix", suffix, "action", action, "workflow", name,
                  "content", content.value());
        tree.AddFile(name, content.value());
      }
    }
  }
  return Error();
}

}  // namespace

Workflows::Workflows() : state_(std::make_shared<State>()) {}

Error Workflows::ReadAll(const std::string& root) {
  std::lock_guard scan_lock(state_->scan_mutex);
  state_->version.fetch_add(1);
  const cilogger::Logger log = cilogger::Default();
  log.Info("read all workflows", "root_dir", root);

  auto root_dir = workflows::TreeDirectory::OpenRoot(root);
  if (!root_dir.ok()) return root_dir.error();
  auto suffixes = root_dir.value().List();
  if (!suffixes.ok()) return suffixes.error();

  SnapshotBuilder builder;
  if (Error err = ScanTree(root_dir.value(), suffixes.value(), builder, log)) return err;
  std::shared_ptr<const WorkflowSnapshot> displaced = builder.Finish();
  {
    std::lock_guard publish_lock(state_->publish_mutex);
    state_->current.swap(displaced);
  }
  // The displaced tree may be the last reference to it; it is freed here, outside the lock.
  displaced.reset();
  log.Info("workflows cache has been updated");
  return Error();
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
