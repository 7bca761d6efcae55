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
#include "common/ascii.h"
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
        serial_(snapshot->serial()),
        action_count_(snapshot->action_count()),
        actions_(std::make_unique<std::atomic<const PreparedAction*>[]>(action_count_)) {}
  ~PreparedTree() {
    for (size_t a = 0; a < action_count_; ++a) delete actions_[a].load();
  }
  PreparedTree(const PreparedTree&) = delete;
  PreparedTree& operator=(const PreparedTree&) = delete;

  // The serial of the snapshot that the tree was made for.
  uint64_t serial() const { return serial_; }
  // Whether that snapshot has been freed.
  bool expired() const { return snapshot_.expired(); }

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
  const uint64_t serial_;
  const size_t action_count_;
  std::mutex build_mutex_;
  const std::unique_ptr<std::atomic<const PreparedAction*>[]> actions_;
};

// `text` of a query decoded from the form encoding: "+" for a space, "%XX" for a byte.
std::string FormDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && ascii::HexValue(text[i + 1]) >= 0 &&
               ascii::HexValue(text[i + 2]) >= 0) {
      decoded +=
          static_cast<char>(ascii::HexValue(text[i + 1]) * 16 + ascii::HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The channel that the query `channel=NAME` of a request's target names, when NAME is an
// opt-in channel of `channels` (may be null); why the rest of the query is ignored in
// `ignored` ("" when nothing is).
const workflows::ServedChannel* QueriedChannel(std::string_view query,
                                               const workflows::ChannelSet* channels,
                                               std::string& ignored) {
  std::optional<std::string> named;
  size_t times = 0;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string name = FormDecoded(pair.substr(0, eq));
    if (name != "channel") {
      if (ignored.empty()) ignored = "unknown parameter " + name;
      continue;
    }
    if (times++ == 0) {
      named = eq == std::string_view::npos ? std::string() : FormDecoded(pair.substr(eq + 1));
    }
  }
  if (!named) return nullptr;
  if (times > 1) {
    ignored = "channel is given more than once";
    return nullptr;
  }
  const workflows::ServedChannel* chosen = channels != nullptr ? channels->OptIn(*named) : nullptr;
  if (chosen == nullptr) ignored = "names no opt-in channel: " + *named;
  return chosen;
}

}  // namespace

// The prepared trees of the snapshots that requests meet, made when a request first meets one.
class WorkflowSelector::PreparedReplies {
 public:
  PreparedReplies(Workflows& workflows, StepGenerator generate_step)
      : workflows_(workflows), generate_step_(std::move(generate_step)) {}

  const StepGenerator& generate_step() const { return generate_step_; }
  Workflows& workflows() const { return workflows_; }

  // The prepared tree of `snapshot`, which the caller holds for the whole request.
  std::shared_ptr<PreparedTree> Take(const std::shared_ptr<const WorkflowSnapshot>& snapshot) {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<PreparedTree>& tree : trees_) {
      if (tree->serial() == snapshot->serial()) return tree;
    }
    // A new snapshot: the trees of the snapshots that are gone go with them.
    std::erase_if(trees_,
                  [](const std::shared_ptr<PreparedTree>& tree) { return tree->expired(); });
    trees_.insert(trees_.begin(), std::make_shared<PreparedTree>(snapshot));
    return trees_.front();
  }

 private:
  Workflows& workflows_;
  const StepGenerator generate_step_;
  std::mutex mutex_;  // guards trees_
  // One per snapshot in service (the followed branch's and each channel's), and those that
  // requests still hold; the newest first.
  std::vector<std::shared_ptr<PreparedTree>> trees_;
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
    const cilogger::Logger& logger, const WoodpeckerRequest& woodpecker, std::string_view query,
    Answered* answered) const {
  const std::string& name = woodpecker.Repo.Name;
  const std::string& event = woodpecker.Pipeline.Event;
  // What the request is answered from stays alive until the body is made of its parts.
  std::shared_ptr<const workflows::ServedTrees> trees = replies_->workflows().Served();
  const workflows::ServedChannel* queried = nullptr;
  if (!query.empty()) {
    std::string ignored;
    queried = QueriedChannel(query, trees->channels.get(), ignored);
    if (!ignored.empty()) logger.Warn("request query ignored", "query", query, "reason", ignored);
  }
  const std::shared_ptr<const WorkflowSnapshot>* chosen = &trees->followed;
  std::string_view channel = workflows::kDefaultChannel;
  if (trees->channels) {
    // The CI server names every repository in full; a body without the full name is read as
    // the owner and name joined.
    const std::string joined =
        woodpecker.Repo.FullName.empty() ? woodpecker.Repo.Owner + "/" + name : std::string();
    const std::string_view full_name =
        woodpecker.Repo.FullName.empty() ? std::string_view(joined) : woodpecker.Repo.FullName;
    const workflows::Answerer answerer = workflows::ChooseAnswerer(*trees, full_name, queried);
    if (!answerer.is_default()) {
      channel = answerer.channel;
      chosen = answerer.snapshot;
    }
  }
  const WorkflowSnapshot& snapshot = **chosen;
  const std::shared_ptr<PreparedTree> prepared = replies_->Take(*chosen);
  // The version of the scan that answers, which its "serving workflows" (or "serving
  // channel") record ties to a commit; the cache's count of scans already names a scan that is
  // still running.
  if (channel == workflows::kDefaultChannel) {
    logger.Info("incoming request", "owner", woodpecker.Repo.Owner, "repository", name, "event",
                event, "cache_version", snapshot.cache_version());
  } else {
    logger.Info("incoming request", "owner", woodpecker.Repo.Owner, "repository", name, "event",
                event, "cache_version", snapshot.cache_version(), "channel", channel);
  }
  if (answered != nullptr) *answered = Answered{trees, &snapshot, channel};
  std::vector<const std::string*> parts;
  std::vector<std::pair<size_t, const PreparedAction*>> actions;
  for (const workflows::SelectedAction& selected :
       workflows::SelectedActions(snapshot, name, event)) {
    const PreparedAction& items =
        prepared->Action(snapshot, selected.action, replies_->generate_step());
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
