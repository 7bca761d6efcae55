#include "endpoint/selection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cilogger/logger.h"
#include "endpoint/reply_json.h"
#include "endpoint/repository_workflows.h"
#include "endpoint/request_json.h"
#include "workflows/selection.h"

namespace ciconfig::endpoint {

using workflows::Workflows;
using workflows::WorkflowSnapshot;

namespace {

// The reply items of one action directory, {"name":...,"data":...} with the notification
// step already in the data, joined by commas; or the error that building a step gave.
struct PreparedAction {
  std::string items;
  // Where each file's item ends in `items`, in file order; a merged reply takes them apart.
  std::vector<size_t> item_ends;
  Error error;
};

PreparedAction PrepareAction(const StepGenerator& override_step, const WorkflowSnapshot& snapshot,
                             size_t action) {
  PreparedAction prepared;
  const StepGenerator generate_step =
      override_step ? override_step : workflows::GeneratorOf(snapshot.notification_step());
  const WorkflowSnapshot::Range files = snapshot.files(action);
  for (size_t f = files.begin; f < files.end; ++f) {
    const std::string_view file_name = snapshot.file_name(f);
    Result<std::string> data =
        workflows::ServedText(file_name, snapshot.content(f), snapshot.placement(f), generate_step);
    if (!data.ok()) return PreparedAction{"", {}, data.error()};
    if (f > files.begin) prepared.items += ',';
    AppendConfigItem(prepared.items, ConfigItem{std::string(file_name), std::move(data).value()});
    prepared.item_ends.push_back(prepared.items.size());
  }
  prepared.items.shrink_to_fit();
  return prepared;
}

// The prepared actions of one snapshot. An action is prepared by the first request that
// selects it, once, and then shared by every request that sees the snapshot: only the actions
// that are asked for hold a second, escaped copy of their workflows. The tree does not keep
// its snapshot alive: the requests that use it do, so a snapshot that a scan has replaced is
// freed as soon as its last request ends.
class PreparedTree {
 public:
  explicit PreparedTree(const std::shared_ptr<const WorkflowSnapshot>& snapshot)
      : snapshot_(snapshot),
        action_count_(snapshot->action_count()),
        actions_(std::make_unique<std::atomic<const PreparedAction*>[]>(action_count_)) {}
  ~PreparedTree() {
    for (size_t a = 0; a < action_count_; ++a) delete actions_[a].load();
  }
  PreparedTree(const PreparedTree&) = delete;
  PreparedTree& operator=(const PreparedTree&) = delete;

  // Whether the tree was made for `snapshot` (which the caller holds, so it is alive).
  bool IsFor(const std::shared_ptr<const WorkflowSnapshot>& snapshot) const {
    return snapshot_.lock() == snapshot;
  }

  // The items of `action` of `snapshot`, the snapshot that the tree was made for.
  const PreparedAction& Action(const WorkflowSnapshot& snapshot, size_t action,
                               const StepGenerator& generate_step) {
    if (const PreparedAction* ready = actions_[action].load(std::memory_order_acquire)) {
      return *ready;
    }
    // One build at a time, so each step is built once; requests for the same action wait.
    std::lock_guard build_lock(build_mutex_);
    if (const PreparedAction* ready = actions_[action].load(std::memory_order_acquire)) {
      return *ready;
    }
    auto built = std::make_unique<PreparedAction>(PrepareAction(generate_step, snapshot, action));
    actions_[action].store(built.get(), std::memory_order_release);
    return *built.release();
  }

 private:
  const std::weak_ptr<const WorkflowSnapshot> snapshot_;
  const size_t action_count_;
  std::mutex build_mutex_;
  const std::unique_ptr<std::atomic<const PreparedAction*>[]> actions_;
};

}  // namespace

// The prepared tree of the cache's current snapshot, made when a request first meets it.
class WorkflowSelector::PreparedReplies {
 public:
  PreparedReplies(Workflows& workflows, StepGenerator generate_step)
      : workflows_(workflows), generate_step_(std::move(generate_step)) {}

  const StepGenerator& generate_step() const { return generate_step_; }

  // The cache's current snapshot, which the caller holds for the whole request, and its
  // prepared tree.
  struct Current {
    std::shared_ptr<const WorkflowSnapshot> snapshot;
    std::shared_ptr<PreparedTree> prepared;
  };

  Current Take() {
    std::shared_ptr<const WorkflowSnapshot> snapshot = workflows_.Snapshot();
    std::lock_guard lock(mutex_);
    if (current_ && current_->IsFor(snapshot)) return Current{std::move(snapshot), current_};
    // The newest snapshot, not the one seen above: a request that took its snapshot just
    // before a swap must not bring back the older tree.
    snapshot = workflows_.Snapshot();
    if (!current_ || !current_->IsFor(snapshot)) {
      current_ = std::make_shared<PreparedTree>(snapshot);
    }
    return Current{std::move(snapshot), current_};
  }

 private:
  Workflows& workflows_;
  const StepGenerator generate_step_;
  std::mutex mutex_;  // guards current_
  std::shared_ptr<PreparedTree> current_;
};

namespace {

// The central workflows of the selected action directories, each as its file name and its
// prepared item, in reply order.
struct CentralItems {
  std::vector<std::string_view> names;
  std::vector<std::string_view> items;
};

CentralItems TakeApart(const WorkflowSnapshot& snapshot,
                       const std::vector<std::pair<size_t, const PreparedAction*>>& actions) {
  CentralItems central;
  for (const auto& [action, prepared] : actions) {
    const WorkflowSnapshot::Range files = snapshot.files(action);
    const std::string_view items = prepared->items;
    size_t begin = 0;
    for (size_t f = files.begin; f < files.end; ++f) {
      const size_t end = prepared->item_ends[f - files.begin];
      central.names.push_back(snapshot.file_name(f));
      central.items.push_back(items.substr(begin, end - begin));
      begin = end + 1;  // past the comma
    }
  }
  return central;
}

// The merged reply body: the received items with the central ones in place of their
// namesakes, then the other central ones (MergeOrder).
std::string MergedReply(const CentralItems& central, const std::vector<ConfigItem>& received) {
  std::vector<std::string_view> received_names;
  received_names.reserve(received.size());
  size_t size = 16;
  for (const ConfigItem& item : received) {
    received_names.push_back(item.Name);
    size += item.Name.size() + item.Data.size() + item.Encoded.size() + 24;
  }
  for (const std::string_view item : central.items) size += item.size() + 1;
  std::string body;
  body.reserve(size);
  body += "{\"configs\":[";
  bool first = true;
  for (const MergedItem& merged : MergeOrder(central.names, received_names)) {
    if (!first) body += ',';
    first = false;
    if (merged.central) {
      body += central.items[merged.index];
    } else {
      AppendConfigItem(body, received[merged.index]);
    }
  }
  body += "]}\n";
  return body;
}

}  // namespace

WorkflowSelector::WorkflowSelector(Workflows& workflows, StepGenerator generate_step,
                                   RepositoryWorkflows mode)
    : mode_(mode),
      replies_(std::make_unique<PreparedReplies>(workflows, std::move(generate_step))) {}

WorkflowSelector::~WorkflowSelector() = default;

Result<std::optional<std::string>> WorkflowSelector::HandleWorkflows(
    const cilogger::Logger& logger, const WoodpeckerRequest& woodpecker,
    std::shared_ptr<const WorkflowSnapshot>* answered) const {
  const std::string& name = woodpecker.Repo.Name;
  const std::string& event = woodpecker.Pipeline.Event;
  // The snapshot and its prepared tree stay alive until the body is made of their parts.
  const PreparedReplies::Current current = replies_->Take();
  const WorkflowSnapshot& snapshot = *current.snapshot;
  if (answered != nullptr) *answered = current.snapshot;
  // The version of the scan that answers, which its "serving workflows" record ties to a
  // commit; the cache's count of scans already names a scan that is still running.
  logger.Info("incoming request", "owner", woodpecker.Repo.Owner, "repository", name, "event",
              event, "cache_version", snapshot.cache_version());
  std::vector<const std::string*> parts;
  std::vector<std::pair<size_t, const PreparedAction*>> actions;
  for (const workflows::SelectedAction& selected :
       workflows::SelectedActions(snapshot, name, event)) {
    const PreparedAction& items =
        current.prepared->Action(snapshot, selected.action, replies_->generate_step());
    if (items.error) return items.error;
    if (items.items.empty()) continue;
    parts.push_back(&items.items);
    if (mode_ == RepositoryWorkflows::kMerge) actions.emplace_back(selected.action, &items);
  }
  // With no central workflow, the other modes leave the CI server what it has.
  if (parts.empty() && mode_ != RepositoryWorkflows::kReplace) return std::optional<std::string>();
  if (mode_ == RepositoryWorkflows::kMerge) {
    return std::optional<std::string>(
        MergedReply(TakeApart(snapshot, actions), woodpecker.Configuration));
  }
  return std::optional<std::string>(EncodeReply(parts));
}

std::optional<std::string> KeptReply(const std::vector<ConfigItem>& received) {
  if (received.empty()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(received.size());
  for (const ConfigItem& item : received) items.push_back(EncodeConfigItem(item));
  std::vector<const std::string*> parts;
  parts.reserve(items.size());
  for (const std::string& item : items) parts.push_back(&item);
  return EncodeReply(parts);
}

}  // namespace ciconfig::endpoint
