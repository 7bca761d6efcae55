/*
 * Turns the state of the service into probe replies: each check yields a verdict with its reason,
 * and ProbeReply maps that to 200 or 503. The checks change nothing themselves.
 */
#include "ops/probes.h"

#include <utility>

namespace ciconfig::ops {

http::Response ProbeReply(const ProbeResult& result) {
  http::Response response{result.ok ? 200 : 503, {}, result.text + "\n"};
  response.fields.Set("Content-Type", "text/plain; charset=utf-8");
  response.fields.Set("Cache-Control", "no-store");
  return response;
}

ProbeResult Readiness::Check() const {
  // Tested first because the start-up flags are never cleared and would still report ready.
  if (stopping_) return {false, "stopping"};
  std::string missing;
  auto need = [&](bool done, const char* what) {
    // With only the cache loaded, this builds "public key, configuration listener".
    if (!done) missing += (missing.empty() ? "" : ", ") + std::string(what);
  };
  need(key_loaded_, "public key");
  need(cache_loaded_, "workflow cache");
  need(accepting_, "configuration listener");
  if (!missing.empty()) return {false, "starting: waiting for " + missing};
  return {true, "ok"};
}

void Health::WatchLoops(std::function<bool(std::chrono::milliseconds)> loops_answer) {
  std::lock_guard lock(mu_);
  loops_answer_ = std::move(loops_answer);
}

ProbeResult Health::Check() const {
  // Copied under the lock but called after its release, so a slow answer blocks neither WatchLoops
  // nor another probe.
  std::function<bool(std::chrono::milliseconds)> loops_answer;
  {
    std::lock_guard lock(mu_);
    loops_answer = loops_answer_;
  }
  // Empty until WatchLoops is called; the loops are then skipped.
  if (loops_answer && !loops_answer(kLoopAnswer)) {
    return {false, "the configuration listener's event loops do not answer"};
  }
  const RunSchedule::State refresh = refresh_->state();
  const auto running_for = RunSchedule::Clock::now() - refresh.since;
  // Age counts only while a cycle runs, so a long idle spell stays healthy; exactly 600 s still
  // passes.
  if (refresh.running && running_for > kStalledCycle) {
    return {false, "a refresh cycle has been running for " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::seconds>(running_for).count()) +
                       "s"};
  }
  return {true, "ok"};
}

}  // namespace ciconfig::ops
