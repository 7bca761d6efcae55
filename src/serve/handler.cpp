#include "serve/handler.h"

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cilogger/logger.h"
#include "config/notification.h"
#include "serve/logging.h"
#include "serve/reply_json.h"
#include "serve/request_json.h"

namespace ciconfig::serve {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// One workflow's reply item: {"name":...,"data":...} with the notification step already in
// the data, or the error that building the step gave.
struct PreparedWorkflow {
  std::string fragment;
  Error error;
};

using PreparedActions = std::map<std::string, std::vector<PreparedWorkflow>, std::less<>>;

// The reply items of every workflow of one snapshot, by suffix and action.
struct PreparedTree {
  std::shared_ptr<const WorkflowSnapshot> snapshot;
  std::vector<std::pair<std::string, PreparedActions>> suffixes;
};

PreparedWorkflow PrepareWorkflow(const StepGenerator& generate_step, const std::string& file_name,
                                 const std::string& content) {
  std::string step;
  if (!config::OptsOut(content)) {
    Result<std::string> notification = generate_step(config::WorkflowName(file_name));
    if (!notification.ok()) return PreparedWorkflow{"", notification.error()};
    step = std::move(notification).value();
  }
  std::string data;
  data.reserve(content.size() + 1 + step.size());
  data.append(content).append("\n").append(step);
  return PreparedWorkflow{EncodeConfigItem(ConfigItem{file_name, std::move(data)}), Error()};
}

std::shared_ptr<const PreparedTree> Prepare(const StepGenerator& generate_step,
                                            std::shared_ptr<const WorkflowSnapshot> snapshot) {
  auto prepared = std::make_shared<PreparedTree>();
  for (const auto& [suffix, actions] : snapshot->tree) {
    PreparedActions& prepared_actions =
        prepared->suffixes.emplace_back(suffix, PreparedActions{}).second;
    for (const auto& [action, files] : actions) {
      std::vector<PreparedWorkflow>& items = prepared_actions[action];
      items.reserve(files.size());
      for (const auto& [file_name, content] : files) {
        items.push_back(PrepareWorkflow(generate_step, file_name, content));
      }
    }
  }
  prepared->snapshot = std::move(snapshot);
  return prepared;
}

// The prepared items of the cache's current snapshot. The items are built once per snapshot,
// by the first request that sees it; requests arriving meanwhile wait for that build.
class PreparedReplies {
 public:
  PreparedReplies(Workflows& workflows, StepGenerator generate_step)
      : workflows_(workflows), generate_step_(std::move(generate_step)) {}

  std::shared_ptr<const PreparedTree> Current() {
    if (auto current = Lookup(workflows_.Snapshot())) return current;
    std::lock_guard build_lock(build_mutex_);
    // The newest snapshot, not the one seen above: a request that took its snapshot just
    // before a swap must not bring back the older tree.
    std::shared_ptr<const WorkflowSnapshot> snapshot = workflows_.Snapshot();
    if (auto current = Lookup(snapshot)) return current;
    std::shared_ptr<const PreparedTree> built = Prepare(generate_step_, std::move(snapshot));
    std::lock_guard lock(mutex_);
    current_ = built;
    return built;
  }

 private:
  std::shared_ptr<const PreparedTree> Lookup(const std::shared_ptr<const WorkflowSnapshot>& s) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->snapshot == s) return current_;
    return nullptr;
  }

  Workflows& workflows_;
  const StepGenerator generate_step_;
  std::mutex build_mutex_;  // one build at a time
  std::mutex mutex_;        // guards current_
  std::shared_ptr<const PreparedTree> current_;
};

// The request logger that the logging middleware put into the context, or the process-wide
// logger after a warning.
cilogger::Logger EndpointLogger(const http::Request& request) {
  if (const std::any* value = request.context.Value(kLoggerKey)) {
    if (const auto* logger = std::any_cast<cilogger::Logger>(value)) return *logger;
  }
  cilogger::Logger fallback = cilogger::Default();
  fallback.Warn("failed to get endpoint logger");
  return fallback;
}

// Selects the workflows for `woodpecker` from one snapshot and returns the reply body.
Result<std::string> handleWorkflows(const http::Request& request, Workflows& workflows,
                                    PreparedReplies& replies, WoodpeckerRequest woodpecker) {
  const cilogger::Logger logger = EndpointLogger(request);
  const std::string& name = woodpecker.Repo.Name;
  const std::string& event = woodpecker.Pipeline.Event;
  logger.Info("incoming request", "owner", woodpecker.Repo.Owner, "repository", name, "event",
              event, "cache_version", workflows.GetVersion());

  const std::shared_ptr<const PreparedTree> prepared = replies.Current();
  std::vector<const std::string*> fragments;
  for (const auto& [suffix, actions] : prepared->suffixes) {
    if (!std::string_view(name).ends_with(suffix)) continue;
    const auto action = actions.find(event);
    if (action == actions.end()) continue;
    for (const PreparedWorkflow& workflow : action->second) {
      if (workflow.error) return workflow.error;
      fragments.push_back(&workflow.fragment);
    }
  }
  return EncodeReply(fragments);
}

void ReplyBadRequest(http::ResponseWriter& writer, std::string_view fault) {
  http::Fields& header = writer.Header();
  header.Del("Content-Length");
  header.Set("Content-Type", kTextPlain);
  header.Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(400);
  (void)writer.Write("Error parsing JSON: " + std::string(fault) + "\n");
}

}  // namespace

http::Handler MakeHandler(Workflows& workflows) {
  return MakeHandler(workflows, config::GenerateNotification);
}

http::Handler MakeHandler(Workflows& workflows, StepGenerator generate_step) {
  auto replies = std::make_shared<PreparedReplies>(workflows, std::move(generate_step));
  return [&workflows, replies](http::ResponseWriter& writer, http::Request& request) {
    Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(request.body);
    if (!decoded.ok()) {
      std::string fault = decoded.error().message();
      // A body cut short by the server's size limit: the reader ran into the read error.
      if (request.body_error && (fault == "EOF" || fault == "unexpected EOF")) {
        fault = request.body_error.message();
      }
      ReplyBadRequest(writer, fault);
      return;
    }
    Result<std::string> body =
        handleWorkflows(request, workflows, *replies, std::move(decoded).value());
    if (!body.ok()) {
      // The process-wide logger on purpose: this record carries no request ID.
      cilogger::Default().Error("error during workflow handling", "type", "internal server error",
                                "error", body.error());
      writer.WriteHeader(500);
      return;
    }
    writer.Header().Set("Content-Type", kTextPlain);
    writer.WriteHeader(200);
    // The status is out; a failure while writing the body cannot change the reply any more.
    (void)writer.Write(body.value());
  };
}

}  // namespace ciconfig::serve
