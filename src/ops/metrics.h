// Operator metrics of one `serve` run: configuration requests by channel and status and their
// latency by channel, verification failures by reason, the workflow cache and the revision
// each channel serves, the refresh
// cycles by trigger and outcome with their duration, failed cycles by kind and the time of the
// last successful pull, push hooks and their passing on, reload requests, key reloads, and the
// listeners' connections and request budgets, rendered in the Prometheus text exposition
// format (version 0.0.4).
// One instance, made by Serve only when the operations listener is on, shared with the pieces
// that update it. Thread-safe: request threads, the refresh thread and the reload threads
// update it with relaxed atomics (no lock), and any thread may render it. The listeners are
// named to it before it is first rendered.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/run_schedule.h"
#include "http/message.h"
#include "http/server.h"
#include "workflows/cache.h"
#include "workflows/refresh.h"

namespace ciconfig::ops {

// Why a request failed verification: a small fixed set, so a label never carries request
// data.
enum class VerifyFailure {
  kMissingSignature,
  kMalformedSignature,
  kUncoveredComponents,
  kTimeWindow,
  kBadSignature,
  kDigestMismatch,
  kBodyTooLarge,
  kOther,
};
inline constexpr size_t kVerifyFailureCount = 8;

// The label value of `reason` ("missing_signature", ...).
std::string_view VerifyFailureLabel(VerifyFailure reason);

// Sorts an error returned by Verify into its reason, by the error's code.
VerifyFailure ClassifyVerifyFailure(const Error& error);

// Upper bounds (seconds) of the request latency histogram.
inline constexpr std::array<double, 11> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
// Upper bounds (seconds) of the refresh cycle duration histogram: a quiet cycle lists the
// remote's references, a busy one downloads and rescans.
inline constexpr std::array<double, 11> kCycleBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,    2.5,   5,    10,  60};

// What became of a push hook.
enum class HookOutcome {
  kAccepted,  // a cycle was asked for
  kIgnored,   // authentic, but for a branch the mirror does not follow
  kRefused,   // not authentic (401), or too large to check (413)
};
inline constexpr size_t kHookOutcomeCount = 3;

// What became of a request of POST /reload.
enum class ReloadOutcome {
  kAccepted,  // a reload was asked for
  kRefused,   // not authentic, stale, unreadable or too large (401, 400, 413)
};
inline constexpr size_t kReloadOutcomeCount = 2;

// What became of a reload of the CI server's key.
enum class KeyReloadOutcome {
  kChanged,    // a new key replaced the one in use
  kUnchanged,  // the CI server still serves the key in use
  kFailed,     // the fetch or the parse failed; the key in use stays
};
inline constexpr size_t kKeyReloadOutcomeCount = 3;

// Writes metric families in the text exposition format, escaping HELP texts and label
// values. The caller writes each family once, its samples right after its HELP and TYPE.
class ExpositionWriter {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // The "# HELP" and "# TYPE" lines of a family.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  // A whole histogram family: `counts` holds one count per bucket of `bounds` plus one for
  // the values above the last bound, each counting its own bucket only; the buckets are
  // written cumulative, ending with le="+Inf", followed by _sum and _count.
  void Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);
  // The samples of one series of a histogram family whose HELP and TYPE are written: its
  // buckets, _sum and _count, each with `label`="`value`" before le.
  void HistogramSeries(std::string_view name, std::string_view label, std::string_view value,
                       std::span<const double> bounds, std::span<const uint64_t> counts,
                       double sum);

  const std::string& text() const { return text_; }

 private:
  void SampleStart(std::string_view name, Labels labels);
  std::string text_;
};

// Durations sorted into the buckets of a histogram, with their sum; relaxed atomics.
template <size_t N>
class DurationHistogram {
 public:
  explicit constexpr DurationHistogram(const std::array<double, N>& bounds) : bounds_(bounds) {
    for (size_t i = 0; i < N; ++i) bounds_ns_[i] = static_cast<int64_t>(bounds[i] * 1e9 + 0.5);
  }
  void Observe(std::chrono::nanoseconds elapsed) {
    const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    size_t bucket = 0;
    while (bucket < N && ns > bounds_ns_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }
  void Write(ExpositionWriter& out, std::string_view name, std::string_view help) const {
    std::array<uint64_t, N + 1> counts{};
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = counts_[i].load(std::memory_order_relaxed);
    }
    out.Histogram(name, help, bounds_, counts,
                  static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  }
  // One series of a family written already, labelled `label`="`value`".
  void WriteSeries(ExpositionWriter& out, std::string_view name, std::string_view label,
                   std::string_view value) const {
    std::array<uint64_t, N + 1> counts{};
    for (size_t i = 0; i < counts.size(); ++i) {
      counts[i] = counts_[i].load(std::memory_order_relaxed);
    }
    out.HistogramSeries(name, label, value, bounds_, counts,
                        static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  }

 private:
  const std::array<double, N>& bounds_;
  // The bounds in nanoseconds, so that a duration is placed without floating point.
  std::array<int64_t, N> bounds_ns_{};
  std::array<std::atomic<uint64_t>, N + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// A number as the exposition format writes it: the shortest text that reads back as the
// same double, in plain decimals unless tiny or huge; "+Inf", "-Inf", "NaN".
std::string FormatMetricValue(double value);

class Metrics {
 public:
  // `workflows` (the cache whose size and version are reported) must outlive the metrics.
  explicit Metrics(const workflows::Workflows& workflows);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request of the configuration route, answered by `channel` ("default" for the
  // followed branch) with `status` after `elapsed`.
  void CountRequest(int status, std::chrono::nanoseconds elapsed,
                    std::string_view channel = "default");

  // Channels beyond the default that get counters of their own over the life of the process;
  // requests of any later channel are counted under the channel "_other".
  static constexpr size_t kChannelSlots = 128;
  void CountVerifyFailure(VerifyFailure reason);
  // A refresh cycle, successful or not, as its report tells it.
  void CountRefresh(const workflows::RefreshReport& report);
  void CountHook(HookOutcome outcome);
  // One accepted hook passed on to one peer, `delivered` or not.
  void CountPassedOn(bool delivered);
  void CountKeyReload(KeyReloadOutcome outcome);
  void CountReload(ReloadOutcome outcome);
  // Reports the connections and request budget of the listener `name` ("config", "ops"), whose
  // cap is `max_connections`. Called on the start-up thread before the metrics are rendered.
  void WatchListener(std::string name, size_t max_connections,
                     std::shared_ptr<const http::ServerCounters> counters);

  // The whole metrics text.
  std::string Render() const;

 private:
  void RenderListeners(ExpositionWriter& out) const;

  // Status codes 100 to 599 by value; slot 0 holds anything outside that range.
  static constexpr int kStatusSlots = 600;

  // The requests that one channel answered.
  struct RequestCounters {
    std::array<std::atomic<uint64_t>, kStatusSlots> by_status{};
    DurationHistogram<kLatencyBuckets.size()> latency{kLatencyBuckets};
  };
  // A channel's name and counters; written once, before `channel_count_` counts it in.
  struct ChannelSlot {
    std::string name;
    std::unique_ptr<RequestCounters> counters;
  };
  // The counters of `channel`, made when the channel first answers.
  RequestCounters& CountersOf(std::string_view channel);
  void RenderRequests(ExpositionWriter& out, const workflows::ChannelSet* channels) const;

  const workflows::Workflows& workflows_;
  RequestCounters default_requests_;
  std::array<ChannelSlot, kChannelSlots> channel_slots_;
  std::atomic<size_t> channel_count_{0};
  std::mutex channel_mutex_;  // serialises the filling of channel slots
  RequestCounters other_requests_;
  std::array<std::atomic<uint64_t>, kVerifyFailureCount> verify_failures_{};
  // By trigger, then updated (1) or up to date (0).
  std::array<std::array<std::atomic<uint64_t>, 2>, kTriggerCount> refresh_cycles_{};
  DurationHistogram<kCycleBuckets.size()> cycle_duration_{kCycleBuckets};
  std::atomic<int64_t> refresh_last_ns_{0};  // since the Unix epoch; 0 before the first
  std::atomic<int64_t> refresh_pull_ns_{0};
  std::array<std::atomic<uint64_t>, workflows::kPullFailureCount> refresh_failures_{};
  std::atomic<int64_t> pull_success_ns_{0};  // since the Unix epoch; 0 before the first
  std::array<std::atomic<uint64_t>, kHookOutcomeCount> hooks_{};
  std::atomic<uint64_t> passed_on_delivered_{0};
  std::atomic<uint64_t> passed_on_failed_{0};
  std::array<std::atomic<uint64_t>, kKeyReloadOutcomeCount> key_reloads_{};
  std::array<std::atomic<uint64_t>, kReloadOutcomeCount> reloads_{};
  struct Listener {
    std::string name;
    size_t max_connections;
    std::shared_ptr<const http::ServerCounters> counters;
  };
  std::vector<Listener> listeners_;  // filled before the first Render
};

}  // namespace ciconfig::ops
