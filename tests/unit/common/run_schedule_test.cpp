// The run schedule with a job thread of the test's own: requests during a run fold into one
// more run, the period counts from the end of the last run of any kind, and closing ends the
// wait. Every wait has a time limit.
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

 private:
  RunSchedule& schedule_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_;
  std::vector<RunSchedule::Run> runs_;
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

}  // namespace
}  // namespace ciconfig
