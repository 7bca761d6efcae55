// The run schedule with a job thread of the test's own: requests during a run fold into one
// more run, the period counts from the end of the last run of any kind, a spaced kind of
// request starts at most one run per spacing, and closing ends the wait. The spacing is
// checked on a clock that the test moves. Every wait has a time limit.
#include "common/run_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ciconfig {
namespace {

using namespace std::chrono_literals;

// Runs a schedule's jobs on a thread, recording each run; the first run can be held until
// the test releases it.
class JobThread {
 public:
  JobThread(RunSchedule& schedule, bool hold_first) : schedule_(schedule), hold_(hold_first) {
    thread_ = std::thread([this] {
      while (const std::optional<RunSchedule::Run> run = schedule_.WaitForRun()) {
        std::unique_lock lock(mu_);
        runs_.push_back(*run);
        starts_.push_back(RunSchedule::Clock::now());
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return !hold_; });
        lock.unlock();
        schedule_.Finished();
        lock.lock();
        ++finished_;
        changed_.notify_all();
      }
    });
  }
  ~JobThread() {
    Release();
    schedule_.Close();
    thread_.join();
  }

  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits until `count` runs have finished; false on time-out.
  bool WaitFinished(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return finished_ >= count; });
  }
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return runs_.size() >= count; });
  }
  std::vector<RunSchedule::Run> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<RunSchedule::Clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  RunSchedule& schedule_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_;
  std::vector<RunSchedule::Run> runs_;
  std::vector<RunSchedule::Clock::time_point> starts_;
  size_t finished_ = 0;
  std::thread thread_;
};

TEST(RunScheduleTest, RequestsDuringARunCauseExactlyOneMoreRun) {
  RunSchedule schedule(RunSchedule::kNoPeriod, /*first_at_once=*/false);
  JobThread job(schedule, /*hold_first=*/true);
  schedule.Request(Trigger::kHook);
  ASSERT_TRUE(job.WaitStarted(1));

  // A burst from several threads at once, signals among the hooks, while the first run holds.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&schedule, t] {
      for (int i = 0; i < 25; ++i) schedule.Request(t == 0 ? Trigger::kSignal : Trigger::kHook);
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(schedule.state().running);
  EXPECT_TRUE(schedule.state().pending);
  job.Release();
  ASSERT_TRUE(job.WaitFinished(2));

  const RunSchedule::State after = schedule.state();
  EXPECT_FALSE(after.running);
  EXPECT_FALSE(after.pending);
  const std::vector<RunSchedule::Run> runs = job.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].trigger, Trigger::kHook);
  EXPECT_EQ(runs[0].requests, 1u);
  // Every request of the burst is answered by the one run after the first.
  EXPECT_EQ(runs[1].requests, 100u);
}

TEST(RunScheduleTest, TimedRunsComeOnePeriodAfterTheLastRunOfAnyKind) {
  constexpr auto kPeriod = std::chrono::hours(1);
  RunSchedule schedule(kPeriod, /*first_at_once=*/true);
  // The first run is a timed one and starts at once.
  const std::optional<RunSchedule::Run> first = schedule.WaitForRun();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->trigger, Trigger::kTimer);
  EXPECT_EQ(first->requests, 0u);
  schedule.Finished();
  const RunSchedule::State after_timed = schedule.state();
  EXPECT_EQ(after_timed.next_timed, after_timed.since + kPeriod);

  // A requested run does not wait for the timer, and the timer starts over after it.
  schedule.Request(Trigger::kSignal);
  const std::optional<RunSchedule::Run> asked = schedule.WaitForRun();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->trigger, Trigger::kSignal);
  schedule.Finished();
  const RunSchedule::State after_asked = schedule.state();
  EXPECT_GE(after_asked.since, after_timed.since);
  EXPECT_EQ(after_asked.next_timed, after_asked.since + kPeriod);
}

TEST(RunScheduleTest, ShortPeriodStartsTimedRunsAndCloseEndsTheWait) {
  RunSchedule timed(10ms, /*first_at_once=*/false);
  const std::optional<RunSchedule::Run> run = timed.WaitForRun();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, Trigger::kTimer);
  timed.Finished();

  RunSchedule idle(RunSchedule::kNoPeriod, /*first_at_once=*/false);
  EXPECT_EQ(idle.state().next_timed, RunSchedule::Clock::time_point::max());
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    EXPECT_FALSE(idle.WaitForRun());
    ended = true;
  });
  idle.Close();
  waiter.join();
  EXPECT_TRUE(ended);
}

// A clock that moves only when the test says so.
struct TestClock {
  RunSchedule::Clock::time_point now = RunSchedule::Clock::time_point() + std::chrono::hours(1);
  RunSchedule::Now Reader() {
    return [this] { return now; };
  }
};

RunSchedule::Spacing HooksOncePer(RunSchedule::Clock::duration spacing) {
  return RunSchedule::Spacing().Set(Trigger::kHook, spacing);
}

TEST(RunScheduleTest, AFloodOfHooksStartsAtMostOneRunPerSpacing) {
  TestClock clock;
  const auto t0 = clock.now;
  RunSchedule schedule(RunSchedule::kNoPeriod, /*first_at_once=*/false, HooksOncePer(1s),
                       clock.Reader());
  EXPECT_FALSE(schedule.StartIfDue());
  EXPECT_EQ(schedule.NextDue(), RunSchedule::Clock::time_point::max());

  // The first hook starts a run at once.
  schedule.Request(Trigger::kHook);
  std::optional<RunSchedule::Run> run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, Trigger::kHook);
  EXPECT_EQ(run->requests, 1u);
  clock.now += 100ms;
  schedule.Finished();

  // Hooks right after it wait until one spacing after its start, and fold into one run.
  for (int i = 0; i < 500; ++i) schedule.Request(Trigger::kHook);
  EXPECT_FALSE(schedule.StartIfDue());
  EXPECT_TRUE(schedule.state().pending);
  EXPECT_EQ(schedule.NextDue(), t0 + 1s);
  clock.now = t0 + 999ms;
  EXPECT_FALSE(schedule.StartIfDue());
  clock.now = t0 + 1s;
  run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, Trigger::kHook);
  EXPECT_EQ(run->requests, 500u);
  schedule.Finished();

  // A hook every millisecond for ten and a half seconds, each run as short as can be: one run
  // a second, and every hook answered by one of them.
  const auto flood_start = clock.now;
  std::vector<RunSchedule::Clock::time_point> starts;
  uint64_t answered = 0;
  for (int ms = 1; ms <= 10500; ++ms) {
    clock.now = flood_start + std::chrono::milliseconds(ms);
    schedule.Request(Trigger::kHook);
    if (std::optional<RunSchedule::Run> flood_run = schedule.StartIfDue()) {
      starts.push_back(clock.now);
      answered += flood_run->requests;
      schedule.Finished();
    }
  }
  EXPECT_EQ(starts.size(), 10u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i] - starts[i - 1], 1s) << i;
  // The hooks of the last half second wait for the next run.
  EXPECT_TRUE(schedule.state().pending);
  EXPECT_EQ(schedule.NextDue(), starts.back() + 1s);
  clock.now = schedule.NextDue();
  run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->requests, 500u);
  EXPECT_EQ(answered + run->requests, 10500u);
}

TEST(RunScheduleTest, SignalsAndTimedRunsKeepTheirTimesBesideSpacedHooks) {
  TestClock clock;
  const auto t0 = clock.now;
  RunSchedule schedule(300s, /*first_at_once=*/true, HooksOncePer(1s), clock.Reader());
  ASSERT_TRUE(schedule.StartIfDue());  // the first timed run, at once
  clock.now += 200ms;
  schedule.Finished();

  // A hook waits for its spacing; a signal does not, and its run answers the hook as well.
  schedule.Request(Trigger::kHook);
  EXPECT_FALSE(schedule.StartIfDue());
  EXPECT_EQ(schedule.NextDue(), t0 + 1s);
  clock.now += 100ms;
  schedule.Request(Trigger::kSignal);
  EXPECT_LE(schedule.NextDue(), clock.now);
  std::optional<RunSchedule::Run> run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->requests, 2u);
  const auto signal_start = clock.now;
  schedule.Finished();
  // Signals are never held back, however close together.
  schedule.Request(Trigger::kSignal);
  run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, Trigger::kSignal);
  schedule.Finished();
  // The timer still counts from the end of the last run.
  EXPECT_EQ(schedule.NextDue(), signal_start + 300s);

  // A run that takes longer than the spacing: a hook asked for during it starts the next run
  // as soon as it ends.
  clock.now += 10s;
  schedule.Request(Trigger::kHook);
  ASSERT_TRUE(schedule.StartIfDue());
  schedule.Request(Trigger::kHook);
  clock.now += 5s;
  schedule.Finished();
  run = schedule.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->requests, 1u);
  clock.now += 1ms;
  schedule.Finished();

  // A timed run that falls due while hooks wait for their spacing answers them.
  RunSchedule timed(1500ms, /*first_at_once=*/true, HooksOncePer(2s), clock.Reader());
  const auto start = clock.now;
  ASSERT_TRUE(timed.StartIfDue());
  timed.Finished();
  timed.Request(Trigger::kHook);
  EXPECT_EQ(timed.NextDue(), start + 1500ms);
  clock.now = start + 1500ms;
  run = timed.StartIfDue();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->requests, 1u);
  timed.Finished();
  EXPECT_FALSE(timed.state().pending);
  EXPECT_EQ(timed.NextDue(), start + 3000ms);
}

TEST(RunScheduleTest, TheJobThreadWaitsOutTheSpacing) {
  // On the real clock: the second hook's run never starts sooner than the spacing after the
  // first run began (a lower bound only, which no slow machine can break). The spacing is long
  // enough that both hooks arrive within it even when this thread wakes late on a busy machine.
  constexpr auto kSpacing = 2s;
  RunSchedule schedule(RunSchedule::kNoPeriod, /*first_at_once=*/false, HooksOncePer(kSpacing));
  JobThread job(schedule, /*hold_first=*/false);
  schedule.Request(Trigger::kHook);
  ASSERT_TRUE(job.WaitFinished(1));
  schedule.Request(Trigger::kHook);
  schedule.Request(Trigger::kHook);
  ASSERT_TRUE(job.WaitFinished(2));
  const std::vector<RunSchedule::Clock::time_point> starts = job.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], kSpacing);
  EXPECT_EQ(job.runs()[1].requests, 2u);
}

}  // namespace
}  // namespace ciconfig
