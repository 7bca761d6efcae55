// When a recurring job runs: at once when asked, never two runs at once, and with an optional
// period after the end of the last run of any kind. Requests that arrive while a run is under
// way, however many, cause exactly one more run after it. The refresh cycles, the key reloads
// and the passing on of hooks each have one schedule, shared by the one thread that runs the
// job (WaitForRun, Finished) and any number of threads that ask for a run (Request).
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace ciconfig {

// What started a run.
enum class Trigger : uint8_t { kTimer, kSignal, kHook };
inline constexpr size_t kTriggerCount = 3;

// "timer", "signal" or "hook".
std::string_view TriggerName(Trigger trigger);

class RunSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // A period that never comes: runs start only when asked.
  static constexpr Clock::duration kNoPeriod = Clock::duration::max();

  // With `first_at_once`, the first run (a timed one) starts as soon as the job's thread
  // waits for it; otherwise the first timed run comes one `period` after construction.
  RunSchedule(Clock::duration period, bool first_at_once);
  RunSchedule(const RunSchedule&) = delete;
  RunSchedule& operator=(const RunSchedule&) = delete;

  // Asks for a run now and returns at once: the run starts as soon as the current one, if
  // any, has finished.
  void Request(Trigger trigger);

  struct Run {
    // What asked first, of the requests that this run answers; kTimer for a timed run.
    Trigger trigger = Trigger::kTimer;
    // How many requests this run answers; 0 for a timed run.
    uint64_t requests = 0;
  };
  // Blocks the job's thread until the next run is due and marks it begun; nullopt once the
  // schedule is closed.
  std::optional<Run> WaitForRun();
  // Marks the run begun by WaitForRun finished; the next timed run is due one period later.
  void Finished();
  // Ends the waiting of the job's thread; a run under way finishes as usual.
  void Close();

  struct State {
    bool running = false;
    // When the run under way began, or when the last one finished.
    Clock::time_point since;
    // Whether a requested run waits to start.
    bool pending = false;
    // When the next timed run is due (Clock::time_point::max() without a period).
    Clock::time_point next_timed;
  };
  State state() const;

 private:
  Clock::time_point NextTimed(Clock::time_point from) const;

  const Clock::duration period_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  bool running_ = false;
  Clock::time_point since_;
  Clock::time_point next_timed_;
  std::optional<Run> pending_;
};

// Runs `job` for every run of `schedule`, on a thread of its own that lives as long as the
// process: nothing waits for it, and it ends with the process.
void RunDetached(std::shared_ptr<RunSchedule> schedule,
                 std::function<void(const RunSchedule::Run&)> job);

}  // namespace ciconfig
