#include "endpoint/endpoint.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cilogger/logger.h"
#include "endpoint/request_json.h"
#include "endpoint/request_log.h"
#include "endpoint/verify.h"

namespace ciconfig::endpoint {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

class Endpoint {
 public:
  explicit Endpoint(EndpointSettings settings)
      : key_(std::move(settings.key)),
        count_request_(std::move(settings.count_request)),
        count_refused_(std::move(settings.count_refused)),
        // Only the mode that merges uses what the CI server has; the others do not keep it.
        received_(settings.repository_workflows == RepositoryWorkflows::kMerge
                      ? ReceivedItems::kKeep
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

    // A body that the server cut short never gets here: the signature check refuses it.
    Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(request.body, received_);
    if (!decoded.ok()) return BadRequest(decoded.error());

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
    if (!selected) selected = Kept(request.body, decoded.value());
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
  // items; in fallback mode they are decoded again, only now that they are wanted. Items beyond
  // what the decoder keeps get the 204.
  std::optional<std::string> Kept(std::string_view body, const WoodpeckerRequest& decoded) const {
    if (received_ == ReceivedItems::kKeep) return KeptReply(decoded.Configuration);
    const Result<WoodpeckerRequest> kept = DecodeWoodpeckerRequest(body, ReceivedItems::kKeep);
    if (!kept.ok()) return std::nullopt;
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
