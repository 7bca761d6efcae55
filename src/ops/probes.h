// What the orchestrator's probes ask of a running service. Readiness (GET /readyz): the key is
// loaded, the cache holds a scan and the configuration listener accepts, and no stop signal has
// come. Health (GET /healthz): the configuration listener's event loops run tasks, and the
// refresh is not stuck in one cycle. Start-up and the stop sequence report their steps from the
// main thread; the operations listener's threads read them. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/run_schedule.h"
#include "http/message.h"

namespace ciconfig::ops {

// A cycle running longer than this has stalled: pulls have no time limit of their own, and a
// service whose refresh hangs would serve old workflows for good without a restart.
inline constexpr std::chrono::minutes kStalledCycle{10};
// An event loop that has not run a posted task within this time is taken for stuck.
inline constexpr std::chrono::seconds kLoopAnswer{2};

struct ProbeResult {
  bool ok = false;
  // Why not, for a person reading the reply; "ok" when ok.
  std::string text;
};

// 200 or 503, with the text as a plain-text body.
http::Response ProbeReply(const ProbeResult& result);

class Readiness {
 public:
  void KeyLoaded() { key_loaded_ = true; }
  void CacheLoaded() { cache_loaded_ = true; }
  void Accepting() { accepting_ = true; }
  void Stopping() { stopping_ = true; }

  ProbeResult Check() const;

 private:
  std::atomic<bool> key_loaded_{false};
  std::atomic<bool> cache_loaded_{false};
  std::atomic<bool> accepting_{false};
  std::atomic<bool> stopping_{false};
};

class Health {
 public:
  // `refresh` is the refresh schedule, whose state tells a running cycle's age.
  explicit Health(std::shared_ptr<const RunSchedule> refresh) : refresh_(std::move(refresh)) {}

  // From now on, Check also asks `loops_answer` whether the configuration listener's event
  // loops run (http::Server::LoopCheck).
  void WatchLoops(std::function<bool(std::chrono::milliseconds)> loops_answer);

  ProbeResult Check() const;

 private:
  const std::shared_ptr<const RunSchedule> refresh_;
  mutable std::mutex mu_;
  std::function<bool(std::chrono::milliseconds)> loops_answer_;  // guarded by mu_
};

}  // namespace ciconfig::ops
