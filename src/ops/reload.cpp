#include "ops/reload.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "cilogger/logger.h"
#include "common/run_schedule.h"
#include "http/client.h"
#include "ops/hook.h"
#include "ops/ops_listener.h"
#include "ops/secret_file.h"

namespace ciconfig::ops {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// Reloads start no closer together than this; the requests between fold into the next one.
constexpr std::chrono::seconds kReloadSpacing{1};
// The whole exchange of `ciconfig reload`: the service answers at once.
constexpr std::chrono::seconds kClientTimeout{10};
// The most of a reply that an error of `ciconfig reload` quotes.
constexpr size_t kQuotedReplyBytes = 200;

http::Response TextReply(int status, std::string text) {
  http::Response response{status, {}, std::move(text)};
  response.fields.Set("Content-Type", kTextPlain);
  return response;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The integer "time" of a JSON object body; nullopt for any other body.
std::optional<int64_t> SentAt(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(body, ec);
  if (ec || !payload.is_object()) return std::nullopt;
  const boost::json::value* time = payload.get_object().if_contains("time");
  if (time == nullptr || !time->is_int64()) return std::nullopt;
  return time->as_int64();
}

class Reload {
 public:
  explicit Reload(ReloadSettings settings)
      : s_(std::move(settings)),
        schedule_(std::make_shared<RunSchedule>(
            RunSchedule::kNoPeriod, /*first_at_once=*/false,
            RunSchedule::Spacing().Set(Trigger::kSignal, kReloadSpacing))) {
    RunDetached(schedule_, [reload = s_.reload](const RunSchedule::Run&) { reload(); });
  }

  http::Response Serve(http::Request& request) const {
    const cilogger::Logger log = cilogger::Default();
    // A body cut at the limit cannot be checked against its signature.
    if (request.body_error) {
      log.Warn("reload refused", "reason", "body too large");
      return Refuse(413, "413 request body too large\n");
    }
    const std::vector<std::string_view> signatures = request.headers.Values("X-Hub-Signature-256");
    if (signatures.size() != 1 || !HubSignatureMatches(signatures[0], request.body, s_.secret)) {
      log.Warn("reload refused", "reason",
               signatures.empty() ? "no credentials" : "wrong credentials");
      return Refuse(401, "401 unauthorized\n");
    }
    const std::optional<int64_t> sent = SentAt(request.body);
    if (!sent) {
      log.Warn("reload refused", "reason", "no time");
      return Refuse(400, "400 bad request: the body is no JSON object with an integer \"time\"\n");
    }
    const int64_t now = UnixSeconds(s_.now());
    const int64_t window = kReloadWindow.count();
    if (*sent < now - window || *sent > now + window) {
      log.Warn("reload refused", "reason", "stale request", "time", *sent, "now", now);
      return Refuse(401, "401 unauthorized: the request's time is more than " +
                             std::to_string(window) + " seconds from the service's clock\n");
    }
    log.Info("server received a reload request");
    schedule_->Request(Trigger::kSignal);
    Count(ReloadOutcome::kAccepted);
    return TextReply(202, "reload scheduled\n");
  }

 private:
  http::Response Refuse(int status, std::string text) const {
    Count(ReloadOutcome::kRefused);
    return TextReply(status, std::move(text));
  }

  void Count(ReloadOutcome outcome) const {
    if (s_.metrics) s_.metrics->CountReload(outcome);
  }

  const ReloadSettings s_;
  const std::shared_ptr<RunSchedule> schedule_;
};

// Where a client reaches a listener: one on every interface is reached on loopback.
std::string ReachableHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "[::]") return "[::1]";
  return host;
}

// The reply's first line, cut, for an error text.
std::string Quoted(std::string_view body) {
  body = body.substr(0, body.find('\n'));
  if (body.size() > kQuotedReplyBytes) body = body.substr(0, kQuotedReplyBytes);
  return std::string(body);
}

}  // namespace

http::Handler MakeReload(ReloadSettings settings) {
  auto reload = std::make_shared<const Reload>(std::move(settings));
  return [reload](http::Request& request) { return reload->Serve(request); };
}

std::string ReloadBody(std::chrono::system_clock::time_point sent) {
  return "{\"time\":" + std::to_string(UnixSeconds(sent)) + "}";
}

Error RequestReload(const ReloadOptions& options) {
  if (options.OpsAddress.empty()) {
    return Error("the reload goes to the operations listener: set --ops-address");
  }
  const Result<ListenAddress> address = ParseListenAddress(options.OpsAddress);
  if (!address.ok()) return address.error();
  const Result<std::string> secret =
      ReadHookSecret(options.HookSecret, options.HookSecretFile, CredentialsDirectory());
  if (!secret.ok()) return secret.error();
  if (secret.value().empty()) {
    return Error(
        "the reload is signed with the push hook's secret: set --hook-secret-file or "
        "--hook-secret");
  }

  const std::string target =
      ReachableHost(address.value().host) + ":" + std::to_string(address.value().port);
  const std::string url = "http://" + target + "/reload";
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = ReloadBody(std::chrono::system_clock::now());
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Hub-Signature-256", HubSignature(secret.value(), request.body)}};
  request.connect_timeout = kClientTimeout;
  request.timeout = kClientTimeout;
  const Result<http::ClientReply> reply = http::Send(request);
  if (!reply.ok()) return reply.error().WithPrefix("POST " + url + ": ");
  if (reply.value().status != 202) {
    return Error("POST " + url + ": the service answered " + std::to_string(reply.value().status) +
                 ": " + Quoted(reply.value().body));
  }
  cilogger::Default().Info("reload scheduled", "address", target);
  return {};
}

}  // namespace ciconfig::ops
