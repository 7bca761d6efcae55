#include "ops/metrics.h"

#include <charconv>
#include <cmath>

namespace ciconfig::ops {

using workflows::Workflows;
using workflows::WorkflowSnapshot;
namespace {

constexpr std::string_view kFailureLabels[kVerifyFailureCount] = {
    "missing_signature", "malformed_signature", "uncovered_components", "time_window",
    "bad_signature",     "digest_mismatch",     "body_too_large",       "other",
};

void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

double Seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

constexpr std::string_view kHookOutcomeLabels[kHookOutcomeCount] = {"accepted", "ignored",
                                                                    "refused"};
constexpr std::string_view kKeyReloadLabels[kKeyReloadOutcomeCount] = {"changed", "unchanged",
                                                                       "failed"};
constexpr Trigger kTriggers[kTriggerCount] = {Trigger::kTimer, Trigger::kSignal, Trigger::kHook};

// Status codes that the configuration route answers with, shown even before they occur so
// that their rates start from zero.
constexpr int kUsualStatuses[] = {200, 400, 401, 500};

}  // namespace

std::string_view VerifyFailureLabel(VerifyFailure reason) {
  return kFailureLabels[static_cast<size_t>(reason)];
}

VerifyFailure ClassifyVerifyFailure(const Error& error) {
  switch (error.code()) {
    case Error::Code::kMissingSignature:
      return VerifyFailure::kMissingSignature;
    case Error::Code::kMalformedSignature:
      return VerifyFailure::kMalformedSignature;
    case Error::Code::kUncoveredComponents:
      return VerifyFailure::kUncoveredComponents;
    case Error::Code::kTimeWindow:
      return VerifyFailure::kTimeWindow;
    case Error::Code::kBadSignature:
      return VerifyFailure::kBadSignature;
    case Error::Code::kDigestMismatch:
      return VerifyFailure::kDigestMismatch;
    case Error::Code::kBodyTooLarge:
      return VerifyFailure::kBodyTooLarge;
    default:
      return VerifyFailure::kOther;
  }
}

std::string FormatMetricValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short (bucket bounds read "0.0005", not "5e-04").
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e21);
  char buffer[128];
  const auto result =
      plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void ExpositionWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, /*quote=*/false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void ExpositionWriter::SampleStart(std::string_view name, Labels labels) {
  text_ += name;
  if (labels.size() > 0) {
    text_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_ += label;
      text_ += "=\"";
      AppendEscaped(text_, value, /*quote=*/true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, double value) {
  SampleStart(name, labels);
  text_ += FormatMetricValue(value);
  text_ += '\n';
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, uint64_t value) {
  SampleStart(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void ExpositionWriter::HistogramSeries(std::string_view name, std::string_view label,
                                       std::string_view value, std::span<const double> bounds,
                                       std::span<const uint64_t> counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    Sample(bucket, {{label, value}, {"le", FormatMetricValue(bounds[i])}}, cumulative);
  }
  for (size_t i = bounds.size(); i < counts.size(); ++i) cumulative += counts[i];
  Sample(bucket, {{label, value}, {"le", "+Inf"}}, cumulative);
  Sample(std::string(name) + "_sum", {{label, value}}, sum);
  Sample(std::string(name) + "_count", {{label, value}}, cumulative);
}

void ExpositionWriter::Histogram(std::string_view name, std::string_view help,
                                 std::span<const double> bounds, std::span<const uint64_t> counts,
                                 double sum) {
  Family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    Sample(bucket, {{"le", FormatMetricValue(bounds[i])}}, cumulative);
  }
  for (size_t i = bounds.size(); i < counts.size(); ++i) cumulative += counts[i];
  Sample(bucket, {{"le", "+Inf"}}, cumulative);
  Sample(std::string(name) + "_sum", {}, sum);
  Sample(std::string(name) + "_count", {}, cumulative);
}

Metrics::Metrics(const Workflows& workflows) : workflows_(workflows) {}

Metrics::~Metrics() = default;

Metrics::RequestCounters& Metrics::CountersOf(std::string_view channel) {
  if (channel == workflows::kDefaultChannel) return default_requests_;
  // Slots are filled in order and never emptied, so the slots below the count are read
  // without a lock.
  size_t count = channel_count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    if (channel_slots_[i].name == channel) return *channel_slots_[i].counters;
  }
  std::lock_guard lock(channel_mutex_);
  count = channel_count_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    if (channel_slots_[i].name == channel) return *channel_slots_[i].counters;
  }
  if (count == kChannelSlots) return other_requests_;
  channel_slots_[count].name = std::string(channel);
  channel_slots_[count].counters = std::make_unique<RequestCounters>();
  channel_count_.store(count + 1, std::memory_order_release);
  return *channel_slots_[count].counters;
}

void Metrics::CountRequest(int status, std::chrono::nanoseconds elapsed, std::string_view channel) {
  RequestCounters& counters = CountersOf(channel);
  const size_t slot = status >= 100 && status < kStatusSlots ? static_cast<size_t>(status) : 0;
  counters.by_status[slot].fetch_add(1, std::memory_order_relaxed);
  counters.latency.Observe(elapsed);
}

void Metrics::CountVerifyFailure(VerifyFailure reason) {
  verify_failures_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountRefresh(const workflows::RefreshReport& report) {
  const int64_t finished_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(report.finished.time_since_epoch())
          .count();
  if (report.error) {
    refresh_failures_[static_cast<size_t>(report.failure)].fetch_add(1, std::memory_order_relaxed);
  } else {
    refresh_cycles_[static_cast<size_t>(report.trigger)][report.updated ? 1 : 0].fetch_add(
        1, std::memory_order_relaxed);
    cycle_duration_.Observe(report.cycle_duration);
    pull_success_ns_.store(finished_ns, std::memory_order_relaxed);
  }
  refresh_pull_ns_.store(report.pull_duration.count(), std::memory_order_relaxed);
  refresh_last_ns_.store(finished_ns, std::memory_order_relaxed);
}

void Metrics::CountHook(HookOutcome outcome) {
  hooks_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountPassedOn(bool delivered) {
  (delivered ? passed_on_delivered_ : passed_on_failed_).fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountKeyReload(KeyReloadOutcome outcome) {
  key_reloads_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountReload(ReloadOutcome outcome) {
  reloads_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::WatchListener(std::string name, size_t max_connections,
                            std::shared_ptr<const http::ServerCounters> counters) {
  listeners_.push_back(Listener{std::move(name), max_connections, std::move(counters)});
}

void Metrics::RenderListeners(ExpositionWriter& out) const {
  using Counter = std::atomic<uint64_t> http::ServerCounters::*;
  struct Family {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    Counter counter;  // nullptr for the cap
  };
  static constexpr Family kFamilies[] = {
      {"ciconfig_connections_open", "gauge", "Connections open now, by listener.",
       &http::ServerCounters::open},
      {"ciconfig_connections_max", "gauge",
       "The connection cap of each listener, as the descriptor limit and --max-connections "
       "set it.",
       nullptr},
      {"ciconfig_connections_evicted_total", "counter",
       "Idle connections closed to make room for a new one at the cap, by listener.",
       &http::ServerCounters::evicted},
      {"ciconfig_connections_evicted_unfinished_total", "counter",
       "Connections closed to make room for a new one at the cap in the middle of a request "
       "or a reply that their clients were slow to send or to take, by listener.",
       &http::ServerCounters::evicted_unfinished},
      {"ciconfig_connections_refused_total", "counter",
       "New connections closed at once: the listener was at its cap and none could make room.",
       &http::ServerCounters::refused},
      {"ciconfig_request_head_bytes_reserved", "gauge",
       "Bytes of the listener's request budget that request heads, with the read buffers that "
       "hold them, have reserved now.",
       &http::ServerCounters::head_bytes_reserved},
      {"ciconfig_request_body_bytes_reserved", "gauge",
       "Bytes of the listener's request budget that request bodies have reserved now.",
       &http::ServerCounters::body_bytes_reserved},
      {"ciconfig_request_heads_refused_total", "counter",
       "Requests answered 503 because the request budget could not cover their heads.",
       &http::ServerCounters::heads_refused},
      {"ciconfig_request_bodies_refused_total", "counter",
       "Requests answered 503 because the request budget could not cover their bodies.",
       &http::ServerCounters::bodies_refused},
      {"ciconfig_reply_bytes_reserved", "gauge",
       "Bytes of the listener's request budget that replies being built or sent have reserved "
       "now.",
       &http::ServerCounters::reply_bytes_reserved},
      {"ciconfig_replies_refused_total", "counter",
       "Requests answered 503 because the request budget could not cover their replies.",
       &http::ServerCounters::replies_refused},
  };
  for (const Family& family : kFamilies) {
    out.Family(family.name, family.type, family.help);
    for (const Listener& listener : listeners_) {
      const uint64_t value =
          family.counter ? ((*listener.counters).*family.counter).load(std::memory_order_relaxed)
                         : static_cast<uint64_t>(listener.max_connections);
      out.Sample(family.name, {{"listener", listener.name}}, value);
    }
  }
}

void Metrics::RenderRequests(ExpositionWriter& out, const workflows::ChannelSet* channels) const {
  // The channels shown: the default, those of the file in service (which bounds the labels,
  // whatever channels answered before), and the overflow once it counted.
  struct Shown {
    std::string_view name;
    const RequestCounters* counters;
  };
  std::vector<Shown> shown{{workflows::kDefaultChannel, &default_requests_}};
  const size_t count = channel_count_.load(std::memory_order_acquire);
  if (channels != nullptr) {
    for (const workflows::ServedChannel& channel : channels->channels()) {
      const RequestCounters* counters = nullptr;
      for (size_t i = 0; i < count; ++i) {
        if (channel_slots_[i].name == channel.entry.name)
          counters = channel_slots_[i].counters.get();
      }
      shown.push_back({channel.entry.name, counters});
    }
  }
  bool overflow = false;
  for (const auto& counter : other_requests_.by_status) {
    overflow = overflow || counter.load(std::memory_order_relaxed) != 0;
  }
  if (overflow) shown.push_back({"_other", &other_requests_});
  const RequestCounters zero;

  out.Family("ciconfig_config_requests_total", "counter",
             "Requests of the configuration route, by the channel that answered (default: the "
             "followed branch, and every request that no workflows answered) and reply status "
             "code.");
  for (const Shown& channel : shown) {
    const RequestCounters& counters = channel.counters != nullptr ? *channel.counters : zero;
    for (int status = 100; status < kStatusSlots; ++status) {
      const uint64_t value =
          counters.by_status[static_cast<size_t>(status)].load(std::memory_order_relaxed);
      bool usual = false;
      for (int s : kUsualStatuses) usual = usual || s == status;
      if (value == 0 && !usual) continue;
      out.Sample("ciconfig_config_requests_total",
                 {{"channel", channel.name}, {"code", std::to_string(status)}}, value);
    }
    if (const uint64_t value = counters.by_status[0].load(std::memory_order_relaxed); value != 0) {
      out.Sample("ciconfig_config_requests_total", {{"channel", channel.name}, {"code", "other"}},
                 value);
    }
  }
  out.Family("ciconfig_config_request_duration_seconds", "histogram",
             "Time from the arrival of a configuration request to the end of its reply, by the "
             "channel that answered.");
  for (const Shown& channel : shown) {
    const RequestCounters& counters = channel.counters != nullptr ? *channel.counters : zero;
    counters.latency.WriteSeries(out, "ciconfig_config_request_duration_seconds", "channel",
                                 channel.name);
  }
}

std::string Metrics::Render() const {
  auto load = [](const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  ExpositionWriter out;

  const std::shared_ptr<const workflows::ServedTrees> served = workflows_.Served();
  RenderRequests(out, served->channels.get());

  out.Family("ciconfig_verification_failures_total", "counter",
             "Configuration requests refused by the signature check, by reason.");
  for (size_t i = 0; i < kVerifyFailureCount; ++i) {
    out.Sample("ciconfig_verification_failures_total", {{"reason", kFailureLabels[i]}},
               load(verify_failures_[i]));
  }

  out.Family("ciconfig_workflow_cache_version", "gauge",
             "Scans of the workflow tree since start-up; the first one is 1.");
  out.Sample("ciconfig_workflow_cache_version", {}, static_cast<uint64_t>(workflows_.GetVersion()));
  // What answers each channel: its own tree, or the followed branch's while its own is not in
  // service.
  const WorkflowSnapshot& followed = *served->followed;
  struct Answering {
    std::string_view name;
    const WorkflowSnapshot* tree;
  };
  std::vector<Answering> answering{{workflows::kDefaultChannel, &followed}};
  if (served->channels) {
    for (const workflows::ServedChannel& channel : served->channels->channels()) {
      answering.push_back(
          {channel.entry.name, channel.snapshot ? channel.snapshot.get() : &followed});
    }
  }
  out.Family("ciconfig_workflows_cached", "gauge",
             "Workflow files that each channel serves (default: the followed branch).");
  for (const Answering& channel : answering) {
    out.Sample("ciconfig_workflows_cached", {{"channel", channel.name}},
               static_cast<uint64_t>(channel.tree->file_count()));
  }
  out.Family("ciconfig_workflows_revision_info", "gauge",
             "The commit of the workflow repository that each channel's workflows were read "
             "from (default: the followed branch), as the label revision; no sample before the "
             "first scan.");
  if (followed.cache_version() > 0) {
    for (const Answering& channel : answering) {
      out.Sample("ciconfig_workflows_revision_info",
                 {{"channel", channel.name}, {"revision", channel.tree->revision().commit}},
                 uint64_t{1});
    }
  }
  out.Family("ciconfig_workflows_revision_timestamp_seconds", "gauge",
             "Commit time (Unix time) of the commit that each channel's workflows were read "
             "from; 0 before the first scan.");
  for (const Answering& channel : answering) {
    out.Sample("ciconfig_workflows_revision_timestamp_seconds", {{"channel", channel.name}},
               static_cast<double>(channel.tree->revision().commit_time));
  }
  if (served->channels) {
    out.Family("ciconfig_channels_file_valid", "gauge",
               "1 when channels.yaml of the followed branch is read and valid; 0 when it is "
               "refused and the followed branch serves every repository. No sample without the "
               "file.");
    out.Sample("ciconfig_channels_file_valid", {},
               uint64_t{served->channels->file_error().empty() ? 1u : 0u});
    out.Family("ciconfig_channel_in_service", "gauge",
               "1 when the channel's ref resolves and its commit's workflows answer its "
               "repositories; 0 when the followed branch, or the tree it had before, answers "
               "them (see /status).");
    for (const workflows::ServedChannel& channel : served->channels->channels()) {
      out.Sample("ciconfig_channel_in_service", {{"channel", channel.entry.name}},
                 uint64_t{channel.state == workflows::ChannelState::kServing ? 1u : 0u});
    }
  }

  out.Family("ciconfig_refresh_cycles_total", "counter",
             "Completed refresh cycles, by what started them (the timer, a reload signal or a "
             "push hook) and by outcome: the pull applied changes and the cache was rescanned "
             "(updated), or the clone was already up to date.");
  for (const Trigger trigger : kTriggers) {
    const auto& counts = refresh_cycles_[static_cast<size_t>(trigger)];
    out.Sample("ciconfig_refresh_cycles_total",
               {{"trigger", TriggerName(trigger)}, {"outcome", "updated"}}, load(counts[1]));
    out.Sample("ciconfig_refresh_cycles_total",
               {{"trigger", TriggerName(trigger)}, {"outcome", "up_to_date"}}, load(counts[0]));
  }
  cycle_duration_.Write(out, "ciconfig_refresh_cycle_duration_seconds",
                        "Duration of completed refresh cycles, pull and rescan.");
  out.Family("ciconfig_refresh_failures_total", "counter",
             "Failed refresh cycles (the service went on serving the workflows it had), by kind: "
             "the remote unreachable or silent, credentials or the remote's identity refused, "
             "its history rewritten (non_fast_forward), the clone or its disk (local), the new "
             "tree not scanned (scan), or other.");
  for (size_t i = 0; i < workflows::kPullFailureCount; ++i) {
    out.Sample("ciconfig_refresh_failures_total",
               {{"kind", workflows::PullFailureName(static_cast<workflows::PullFailure>(i))}},
               load(refresh_failures_[i]));
  }
  out.Family("ciconfig_refresh_last_cycle_timestamp_seconds", "gauge",
             "Unix time at which the last refresh cycle ended, successful or not; 0 before the "
             "first.");
  out.Sample("ciconfig_refresh_last_cycle_timestamp_seconds", {},
             Seconds(refresh_last_ns_.load(std::memory_order_relaxed)));
  out.Family("ciconfig_refresh_last_pull_duration_seconds", "gauge",
             "Duration of the pull of the last refresh cycle.");
  out.Sample("ciconfig_refresh_last_pull_duration_seconds", {},
             Seconds(refresh_pull_ns_.load(std::memory_order_relaxed)));
  out.Family("ciconfig_last_pull_success_timestamp_seconds", "gauge",
             "Unix time at which a refresh cycle last succeeded (its pull and, after changes, the "
             "rescan); 0 before the first.");
  out.Sample("ciconfig_last_pull_success_timestamp_seconds", {},
             Seconds(pull_success_ns_.load(std::memory_order_relaxed)));

  out.Family("ciconfig_hooks_total", "counter",
             "Push hooks received, by outcome: a cycle was asked for (accepted), the branch is "
             "not the mirror's (ignored), or not authentic or too large (refused).");
  for (size_t i = 0; i < kHookOutcomeCount; ++i) {
    out.Sample("ciconfig_hooks_total", {{"outcome", kHookOutcomeLabels[i]}}, load(hooks_[i]));
  }
  out.Family("ciconfig_hooks_passed_on_total", "counter",
             "Accepted push hooks passed on to other replicas, one per replica, by outcome.");
  out.Sample("ciconfig_hooks_passed_on_total", {{"outcome", "delivered"}},
             load(passed_on_delivered_));
  out.Sample("ciconfig_hooks_passed_on_total", {{"outcome", "failed"}}, load(passed_on_failed_));
  out.Family("ciconfig_reload_requests_total", "counter",
             "Requests of POST /reload, by outcome: a reload was asked for (accepted), or the "
             "request was not authentic, stale, unreadable or too large (refused).");
  out.Sample("ciconfig_reload_requests_total", {{"outcome", "accepted"}},
             load(reloads_[static_cast<size_t>(ReloadOutcome::kAccepted)]));
  out.Sample("ciconfig_reload_requests_total", {{"outcome", "refused"}},
             load(reloads_[static_cast<size_t>(ReloadOutcome::kRefused)]));
  out.Family("ciconfig_key_reloads_total", "counter",
             "Reloads of the CI server's public key on a reload signal, by outcome.");
  for (size_t i = 0; i < kKeyReloadOutcomeCount; ++i) {
    out.Sample("ciconfig_key_reloads_total", {{"outcome", kKeyReloadLabels[i]}},
               load(key_reloads_[i]));
  }
  if (!listeners_.empty()) RenderListeners(out);
  return out.text();
}

}  // namespace ciconfig::ops
