/*
 * Keeps an in-memory tree of suffix directories, their action directories and the workflow files
 * in those, and answers lookups from it. ReadAll lists the root, lets ScanTree feed a
 * SnapshotBuilder, and replaces the current tree only once the whole scan has succeeded. The query
 * methods each take one Snapshot() and resolve names level by level against it, so a scan that
 * finishes meanwhile cannot mix two trees in one answer. Two separate calls may still see
 * different trees.
 */
#include "serve/workflows.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "cilogger/logger.h"
#include "config/workflow_tree.h"

namespace ciconfig::serve {

// Scans run one at a time under `scan_mutex`, build their tree without touching `current`,
// and publish it by swapping the pointer under `publish_mutex`, which readers hold only
// long enough to copy the pointer.
struct Workflows::State {
  std::mutex scan_mutex;
  // Atomic because GetVersion reads it without taking either mutex.
  std::atomic<int64_t> version{0};
  mutable std::mutex publish_mutex;
  // Starts as an empty tree rather than null, so queries before the first scan find nothing
  // instead of dereferencing a null pointer.
  std::shared_ptr<const WorkflowSnapshot> current = std::make_shared<const WorkflowSnapshot>();
};

namespace {

// Reads the tree at `root` into `tree`, logging as it goes. Stops at the first failure.
Error ScanTree(const std::string& root, const std::vector<config::DirEntry>& suffixes,
               SnapshotBuilder& tree, const cilogger::Logger& log) {
  for (const auto& suffix_entry : suffixes) {
    if (!suffix_entry.is_directory) continue;
    const std::string& suffix = suffix_entry.name;
    log.Debug("list suffix", "suffix", suffix);
    // AddAction and AddFile are given no parent name, so the calls must stay nested: a suffix,
    // then its actions, each followed by its own files. Adding before listing also records a
    // suffix that has no actions.
    tree.AddSuffix(suffix);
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
      tree.AddAction(action);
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
        // Tested after the log call above, so files that are not workflows still show up in the
        // debug log, but are never read.
        if (!config::IsWorkflowFileName(name)) continue;
        auto content = config::ReadWholeFile(action_dir + "/" + name);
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
  // Counted before anything can fail. If scan 1 succeeds and scan 2 fails, GetVersion returns 2
  // while Snapshot still returns the tree of scan 1.
  state_->version.fetch_add(1);
  const cilogger::Logger log = cilogger::Default();
  log.Info("read all workflows", "root_dir", root);

  auto suffixes = config::ListDirectory(root);
  if (!suffixes.ok()) return suffixes.error();

  SnapshotBuilder builder;
  // On failure the partly filled builder is dropped here and readers keep the previous tree.
  if (Error err = ScanTree(root, suffixes.value(), builder, log)) return err;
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

// The returned pointer shares ownership, so the tree outlives a later swap for as long as the
// caller holds it.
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
  // The range is half-open: begin 3 and end 5 reserve two names and visit indexes 3 and 4. The
  // indexes count across the whole snapshot, which is why action_name needs no suffix.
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
  // An index means something only in the snapshot that produced it, so all steps use the same one.
  const std::optional<size_t> a = snapshot->FindAction(*s, action);
  if (!a) return names;
  const WorkflowSnapshot::Range files = snapshot->files(*a);
  names.reserve(files.end - files.begin);
  for (size_t f = files.begin; f < files.end; ++f) names.emplace_back(snapshot->file_name(f));
  return names;
}

// An empty result stands for a missing suffix, action or file, and equally for a file with no
// content.
std::string Workflows::GetWorkflow(std::string_view suffix, std::string_view action,
                                   std::string_view file) const {
  const auto snapshot = Snapshot();
  const std::optional<size_t> s = snapshot->FindSuffix(suffix);
  if (!s) return "";
  const std::optional<size_t> a = snapshot->FindAction(*s, action);
  if (!a) return "";
  const std::optional<size_t> f = snapshot->FindFile(*a, file);
  if (!f) return "";
  // Copied out because the local snapshot may hold the last reference to the tree when this
  // returns.
  return std::string(snapshot->content(*f));
}

int64_t Workflows::GetVersion() const { return state_->version.load(); }

Workflows& ProcessWorkflows() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static Workflows instance;
  return instance;
}

}  // namespace ciconfig::serve
