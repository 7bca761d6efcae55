#include "common/run_schedule.h"

#include <thread>
#include <utility>

namespace ciconfig {

std::string_view TriggerName(Trigger trigger) {
  switch (trigger) {
    case Trigger::kTimer:
      return "timer";
    case Trigger::kSignal:
      return "signal";
    case Trigger::kHook:
      return "hook";
  }
  return "timer";
}

RunSchedule::RunSchedule(Clock::duration period, bool first_at_once)
    : period_(period), since_(Clock::now()) {
  next_timed_ = first_at_once ? since_ : NextTimed(since_);
}

// `from` plus one period, without overflowing for a period that never comes.
RunSchedule::Clock::time_point RunSchedule::NextTimed(Clock::time_point from) const {
  if (period_ >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + period_;
}

void RunSchedule::Request(Trigger trigger) {
  std::lock_guard lock(mu_);
  if (!pending_) pending_ = Run{trigger, 0};
  ++pending_->requests;
  wake_.notify_all();
}

std::optional<RunSchedule::Run> RunSchedule::WaitForRun() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::nullopt;
    std::optional<Run> run;
    if (pending_) {
      run = std::exchange(pending_, std::nullopt);
    } else if (Clock::now() >= next_timed_) {
      run = Run{Trigger::kTimer, 0};
    }
    if (run) {
      running_ = true;
      since_ = Clock::now();
      return run;
    }
    if (next_timed_ == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, next_timed_);
    }
  }
}

void RunSchedule::Finished() {
  std::lock_guard lock(mu_);
  running_ = false;
  since_ = Clock::now();
  // The pause follows every run, whatever started it.
  next_timed_ = NextTimed(since_);
}

void RunSchedule::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

RunSchedule::State RunSchedule::state() const {
  std::lock_guard lock(mu_);
  return State{running_, since_, pending_.has_value(), next_timed_};
}

void RunDetached(std::shared_ptr<RunSchedule> schedule,
                 std::function<void(const RunSchedule::Run&)> job) {
  std::thread([schedule = std::move(schedule), job = std::move(job)] {
    while (const std::optional<RunSchedule::Run> run = schedule->WaitForRun()) {
      job(*run);
      schedule->Finished();
    }
  }).detach();
}

}  // namespace ciconfig
