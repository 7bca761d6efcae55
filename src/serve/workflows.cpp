#include "serve/workflows.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "cilogger/logger.h"
#include "config/workflow_tree.h"

namespace ciconfig::serve {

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

// Reads the tree at `root` into `tree`, logging as it goes. Stops at the first failure.
Error ScanTree(const std::string& root, const std::vector<config::DirEntry>& suffixes,
               WorkflowTree& tree, const cilogger::Logger& log) {
  for (const auto& suffix_entry : suffixes) {
    if (!suffix_entry.is_directory) continue;
    const std::string& suffix = suffix_entry.name;
    log.Debug("list suffix", "suffix", suffix);
    auto& actions = tree[suffix];
    const std::string suffix_dir = root + "/" + suffix;
    auto action_entries = config::ListDirectory(suffix_dir);
    if (!action_entries.ok()) {
      log.Error("failed to list actions", "suffix", suffix);
      return action_entries.error();
    }
    for (const auto& action_entry : action_entries.value()) {
      if (!action_entry.is_directory) continue;
      const std::string& action = action_entry.name;
      log.Debug("list action", "suffix", suffix, "action", action);
      auto& files = actions[action];
      const std::string action_dir = suffix_dir + "/" + action;
      auto file_entries = config::ListDirectory(action_dir);
      if (!file_entries.ok()) {
        log.Error("failed to list workflows", "suffix", suffix, "action", action);
        return file_entries.error();
      }
      for (const auto& file_entry : file_entries.value()) {
        if (file_entry.is_directory) continue;
        const std::string& name = file_entry.name;
        log.Debug("list workflow", "suffix", suffix, "action", action, "workflow", name);
        if (!config::IsWorkflowFileName(name)) continue;
        auto content = config::ReadWholeFile(action_dir + "/" + name);
        if (!content.ok()) {
          log.Error("failed to read workflow", "suffix", suffix, "action", action, "workflow",
                    name);
          return content.error();
        }
        log.Debug("update workflow", "suffix", suffix, "action", action, "workflow", name,
                  "content", content.value());
        files.insert_or_assign(name, std::move(content).value());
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

  auto suffixes = config::ListDirectory(root);
  if (!suffixes.ok()) return suffixes.error();

  auto next = std::make_shared<WorkflowSnapshot>();
  if (Error err = ScanTree(root, suffixes.value(), next->tree, log)) return err;
  std::shared_ptr<const WorkflowSnapshot> displaced = std::move(next);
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
  names.reserve(snapshot->tree.size());
  for (const auto& [suffix, actions] : snapshot->tree) names.push_back(suffix);
  return names;
}

std::vector<std::string> Workflows::ListAction(std::string_view suffix) const {
  const auto snapshot = Snapshot();
  std::vector<std::string> names;
  const auto actions = snapshot->tree.find(suffix);
  if (actions == snapshot->tree.end()) return names;
  names.reserve(actions->second.size());
  for (const auto& [action, files] : actions->second) names.push_back(action);
  return names;
}

std::vector<std::string> Workflows::ListWorkflow(std::string_view suffix,
                                                 std::string_view action) const {
  const auto snapshot = Snapshot();
  std::vector<std::string> names;
  const auto actions = snapshot->tree.find(suffix);
  if (actions == snapshot->tree.end()) return names;
  const auto files = actions->second.find(action);
  if (files == actions->second.end()) return names;
  names.reserve(files->second.size());
  for (const auto& [name, content] : files->second) names.push_back(name);
  return names;
}

std::string Workflows::GetWorkflow(std::string_view suffix, std::string_view action,
                                   std::string_view file) const {
  const auto snapshot = Snapshot();
  const auto actions = snapshot->tree.find(suffix);
  if (actions == snapshot->tree.end()) return "";
  const auto files = actions->second.find(action);
  if (files == actions->second.end()) return "";
  // The innermost map has no transparent comparator, so the name is looked up as a string.
  const auto content = files->second.find(std::string(file));
  if (content == files->second.end()) return "";
  return content->second;
}

int64_t Workflows::GetVersion() const { return state_->version.load(); }

Workflows& ProcessWorkflows() {
  static Workflows instance;
  return instance;
}

}  // namespace ciconfig::serve
