#include "endpoint/endpoint.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cilogger/logger.h"
#include "endpoint/reply_json.h"
#include "endpoint/request_json.h"
#include "endpoint/request_log.h"
#include "endpoint/verify.h"
#include "http/reply.h"

namespace ciconfig::endpoint {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The most that one byte of a text takes in the reply (\u003c for '<').
constexpr uint64_t kMostEscapedByte = 6;

// What the configuration the CI server sent holds while a merged reply is made of it: its
// decoded texts, and each item again as the reply writes it, at most or exactly.
struct ReceivedCost {
  uint64_t decoded = 0;
  uint64_t most_in_reply = 0;
};

ReceivedCost CostOf(const std::vector<ConfigItem>& received) {
  ReceivedCost cost;
  for (const ConfigItem& item : received) {
    const uint64_t texts = item.Name.size() + item.Data.size();
    cost.decoded += texts;
    cost.most_in_reply +=
        ConfigItemSize(ConfigItem{}) + 1 + kMostEscapedByte * texts + item.Encoded.size();
  }
  return cost;
}

uint64_t ExactlyInReply(const std::vector<ConfigItem>& received) {
  uint64_t bytes = 0;
  for (const ConfigItem& item : received) bytes += ConfigItemSize(item) + 1;
  return bytes;
}

class Endpoint {
 public:
  explicit Endpoint(EndpointSettings settings)
      : key_(std::move(settings.key)),
        count_request_(std::move(settings.count_request)),
        count_refused_(std::move(settings.count_refused)),
        // Only the mode that merges uses what the CI server has; the others do not keep it.
        received_(settings.repository_workflows == RepositoryWorkflows::kMerge
                      ? ReceivedItems::kKeepEncoded
                      : ReceivedItems::kCheckOnly),
        selector_(*settings.workflows, std::move(settings.generate_step),
                  settings.repository_workflows) {}

  http::Response Serve(http::Request& request) const {
    const Clock::time_point start = Clock::now();
    const RequestLog log;
    WorkflowSelector::Answered answered;
    http::Response response = Answer(request, log.logger(), answered);
    response.fields.Prepend("X-Request-ID", log.id());
    log.Completed(response.status, request);
    if (count_request_) count_request_(response.status, Clock::now() - start, answered.channel);
    return response;
  }

 private:
  http::Response Answer(http::Request& request, const cilogger::Logger& logger,
                        WorkflowSelector::Answered& answered) const {
    // The key in use when the check begins, whatever a reload does meanwhile.
    if (Error e = Verify(key_->Get(), request)) return Unauthorized(e);

    // The reply counts in the listener's request budget before it is made (the server keeps
    // its share until it has been sent). In the mode that merges, the configuration the CI
    // server sent is kept and written into the reply again: before it is decoded, about the
    // body's size is reserved for it, and once decoded, what it holds and its size in the reply.
    const bool merges = received_ == ReceivedItems::kKeepEncoded;
    if (merges && !request.ReserveReply(request.body.size())) return http::BusyResponse();
    // A body that the server cut short never gets here: the signature check refuses it.
    Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(request.body, received_);
    if (!decoded.ok()) return BadRequest(decoded.error());
    const ReceivedCost received = merges ? CostOf(decoded.value().Configuration) : ReceivedCost{};
    // The exact size costs a pass over the texts, taken only when the most they could take
    // does not fit.
    if (merges && !request.TryReserveReply(received.decoded + received.most_in_reply) &&
        !request.ReserveReply(received.decoded + ExactlyInReply(decoded.value().Configuration))) {
      return http::BusyResponse();
    }

    Result<std::optional<std::string>> body =
        selector_.HandleWorkflows(logger, decoded.value(), request.raw_query, &answered);
    if (!body.ok()) {
      // The process-wide logger on purpose: this record carries no request ID.
      cilogger::Default().Error("error during workflow handling", "type", "internal server error",
                                "error", body.error());
      return http::Response{500, {}, {}};
    }
    std::optional<std::string>& selected = body.value();
    // No central workflow: the CI server gets back what it sent, which it keeps.
    ReceivedCost counted = received;
    if (!selected) {
      std::optional<std::optional<std::string>> kept = Kept(request, decoded.value(), counted);
      if (!kept) return http::BusyResponse();
      selected = std::move(*kept);
    }
    // The workflows in it were not counted before.
    if (selected && !request.ReserveReply(counted.decoded + selected->capacity())) {
      return http::BusyResponse();
    }
    // No body at all (items beyond what the decoder keeps): the CI server keeps what it has.
    http::Response reply =
        selected ? http::Response{200, {}, std::move(*selected)} : http::Response{204, {}, {}};
    if (selected) reply.fields.Set("Content-Type", kTextPlain);
    // Which commit of the workflow repository answered (a tree that is no clone has none), and
    // which channel.
    if (!answered.snapshot->revision().commit.empty()) {
      reply.fields.Set("X-Workflows-Revision", answered.snapshot->revision().commit);
    }
    reply.fields.Set("X-Workflows-Channel", answered.channel);
    return reply;
  }

  // The reply that leaves the CI server its configuration: in merge mode the decoder kept the
  // items (and they are counted); in fallback mode they are decoded again, only now that they
  // are wanted, and reserved as merge mode reserves them, into `counted`. Items beyond what the
  // decoder keeps get the 204 (nullopt inside); a reply that does not fit the budget, nullopt.
  std::optional<std::optional<std::string>> Kept(http::Request& request,
                                                 const WoodpeckerRequest& decoded,
                                                 ReceivedCost& counted) const {
    if (received_ == ReceivedItems::kKeepEncoded) return KeptReply(decoded.Configuration);
    if (!request.ReserveReply(request.body.size())) return std::nullopt;
    const Result<WoodpeckerRequest> kept =
        DecodeWoodpeckerRequest(request.body, ReceivedItems::kKeepEncoded);
    if (!kept.ok()) return std::optional<std::string>();
    counted = CostOf(kept.value().Configuration);
    if (!request.TryReserveReply(counted.decoded + counted.most_in_reply) &&
        !request.ReserveReply(counted.decoded + ExactlyInReply(kept.value().Configuration))) {
      return std::nullopt;
    }
    return KeptReply(kept.value().Configuration);
  }

  // Every refused request gets the same reply; only the warning tells the causes apart.
  http::Response Unauthorized(const Error& error) const {
    // The process-wide logger on purpose: this record carries no request ID.
    cilogger::Default().Warn("request verification failed", "error", error);
    if (count_refused_) count_refused_(error);
    http::Response refused{401, {}, "{\"error\":\"Failed to verify request\"}\n"};
    refused.fields.Set("Content-Type", "application/json");
    return refused;
  }

  static http::Response BadRequest(const Error& fault) {
    http::Response bad{400, {}, "Error parsing JSON: " + fault.message() + "\n"};
    bad.fields.Set("Content-Type", kTextPlain);
    bad.fields.Set("X-Content-Type-Options", "nosniff");
    return bad;
  }

  const std::shared_ptr<const CurrentKey> key_;
  const std::function<void(int, std::chrono::nanoseconds, std::string_view)> count_request_;
  const std::function<void(const Error&)> count_refused_;
  const ReceivedItems received_;
  const WorkflowSelector selector_;
};

}  // namespace

http::Handler MakeEndpoint(EndpointSettings settings) {
  auto endpoint = std::make_shared<const Endpoint>(std::move(settings));
  return [endpoint](http::Request& request) { return endpoint->Serve(request); };
}

}  // namespace ciconfig::endpoint
