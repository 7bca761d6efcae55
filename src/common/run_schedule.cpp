#include "common/run_schedule.h"

#include <algorithm>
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

RunSchedule::RunSchedule(Clock::duration period, bool first_at_once, Spacing spacing, Now now)
    : period_(period), spacing_(spacing), now_(std::move(now)), since_(now_()) {
  next_timed_ = first_at_once ? since_ : NextTimed(since_);
}

// `from` plus one period, without overflowing for a period that never comes.
RunSchedule::Clock::time_point RunSchedule::NextTimed(Clock::time_point from) const {
  if (period_ >= Clock::time_point::max() - from) return Clock::time_point::max();
  return from + period_;
}

void RunSchedule::Request(Trigger trigger) {
  std::lock_guard lock(mu_);
  // Measured from the start of the last run, so that however long runs take, requests of a
  // spaced kind start at most one run per spacing.
  const Clock::time_point now = now_();
  const Clock::time_point due = last_start_ ? *last_start_ + spacing_.For(trigger) : now;
  if (!pending_) {
    pending_ = Pending{Run{trigger, 0}, due};
  } else if (due < pending_->due) {
    pending_->due = due;
  }
  ++pending_->run.requests;
  wake_.notify_all();
}

std::optional<RunSchedule::Run> RunSchedule::WaitForRun() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::nullopt;
    if (std::optional<Run> run = StartIfDueLocked()) return run;
    const Clock::time_point due = NextDueLocked();
    if (due == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_for(lock, due - now_());
    }
  }
}

std::optional<RunSchedule::Run> RunSchedule::StartIfDue() {
  std::lock_guard lock(mu_);
  return StartIfDueLocked();
}

std::optional<RunSchedule::Run> RunSchedule::StartIfDueLocked() {
  const Clock::time_point now = now_();
  std::optional<Run> run;
  // A timed run that falls due while requests wait for their spacing answers them too: the
  // job runs then anyway.
  if (pending_ && (now >= pending_->due || now >= next_timed_)) {
    run = std::exchange(pending_, std::nullopt)->run;
  } else if (now >= next_timed_) {
    run = Run{Trigger::kTimer, 0};
  }
  if (run) {
    running_ = true;
    since_ = now;
    last_start_ = now;
  }
  return run;
}

RunSchedule::Clock::time_point RunSchedule::NextDue() const {
  std::lock_guard lock(mu_);
  return NextDueLocked();
}

RunSchedule::Clock::time_point RunSchedule::NextDueLocked() const {
  return pending_ ? std::min(pending_->due, next_timed_) : next_timed_;
}

void RunSchedule::Finished() {
  std::lock_guard lock(mu_);
  running_ = false;
  since_ = now_();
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
