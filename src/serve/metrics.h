// Operator metrics of one `serve` run: configuration requests by status and their latency,
// verification failures by reason, the workflow cache and the periodic refresh, rendered in
// the Prometheus text exposition format (version 0.0.4).
// One instance, made by Serve only when the metrics listener is on, shared with the pieces
// that update it. Thread-safe: request threads and the refresh thread update it with relaxed
// atomics (no lock), and any thread may render it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "http/message.h"
#include "workflows/cache.h"

namespace ciconfig::serve {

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

  const std::string& text() const { return text_; }

 private:
  void SampleStart(std::string_view name, Labels labels);
  std::string text_;
};

// A number as the exposition format writes it: the shortest text that reads back as the
// same double, in plain decimals unless tiny or huge; "+Inf", "-Inf", "NaN".
std::string FormatMetricValue(double value);

class Metrics {
 public:
  // `workflows` (the cache whose size and version are reported) must outlive the metrics.
  explicit Metrics(const workflows::Workflows& workflows);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request of the configuration route, answered with `status` after `elapsed`.
  void CountRequest(int status, std::chrono::nanoseconds elapsed);
  void CountVerifyFailure(VerifyFailure reason);
  // A refresh cycle that ended at `finished`, after a pull of `pull_duration`, having
  // `updated` the cache or found the clone up to date.
  void CountRefresh(bool updated, std::chrono::nanoseconds pull_duration,
                    std::chrono::system_clock::time_point finished);

  // The whole metrics text.
  std::string Render() const;

 private:
  // Status codes 100 to 599 by value; slot 0 holds anything outside that range.
  static constexpr int kStatusSlots = 600;

  const workflows::Workflows& workflows_;
  std::array<std::atomic<uint64_t>, kStatusSlots> requests_by_status_{};
  std::array<std::atomic<uint64_t>, kLatencyBuckets.size() + 1> latency_buckets_{};
  std::atomic<uint64_t> latency_sum_ns_{0};
  std::array<std::atomic<uint64_t>, kVerifyFailureCount> verify_failures_{};
  std::atomic<uint64_t> refresh_updated_{0};
  std::atomic<uint64_t> refresh_up_to_date_{0};
  std::atomic<int64_t> refresh_last_ns_{0};  // since the Unix epoch; 0 before the first
  std::atomic<int64_t> refresh_pull_ns_{0};
};

}  // namespace ciconfig::serve
