// When a recurring job runs: at once when asked, never two runs at once, and with an optional
// period after the end of the last run of any kind. Requests that arrive while a run is under
// way, however many, cause exactly one more run after it. A kind of request may be given a
// least spacing: such a request starts a run no sooner than that long after the last run
// began, and the requests that arrive meanwhile fold into that run, so that a flood of them
// costs one run per spacing. The refresh cycles, the key reloads and the passing on of hooks
// each have one schedule, shared by the one thread that runs the job (WaitForRun, Finished)
// and any number of threads that ask for a run (Request).
// Thread-safe.
#pragma once

#include <array>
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

  // The least time from the start of a run to the start of a run that a request of each kind
  // asks for; none for a kind not set. Timed runs keep to the period alone.
  class Spacing {
   public:
    Spacing() : least_{} {}
    Spacing& Set(Trigger trigger, Clock::duration least) {
      least_[static_cast<size_t>(trigger)] = least;
      return *this;
    }
    Clock::duration For(Trigger trigger) const { return least_[static_cast<size_t>(trigger)]; }

   private:
    std::array<Clock::duration, kTriggerCount> least_;
  };

  // Where the schedule reads the time: the steady clock, or a test's own.
  using Now = std::function<Clock::time_point()>;

  // With `first_at_once`, the first run (a timed one) starts as soon as the job's thread
  // waits for it; otherwise the first timed run comes one `period` after construction.
  RunSchedule(Clock::duration period, bool first_at_once, Spacing spacing = {},
              Now now = Clock::now);
  RunSchedule(const RunSchedule&) = delete;
  RunSchedule& operator=(const RunSchedule&) = delete;

  // Asks for a run and returns at once: the run starts as soon as the current one, if any,
  // has finished and the spacing of the request's kind has passed.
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
  // Marks the next run begun if it is due now; nullopt when none is. For a job thread that
  // keeps the time itself; WaitForRun is this with the waiting.
  std::optional<Run> StartIfDue();
  // When the next run falls due as things stand: the timed run or the requested one,
  // whichever comes first; Clock::time_point::max() when neither ever will.
  Clock::time_point NextDue() const;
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
  // A requested run that has not started: the requests it answers and when it may start.
  struct Pending {
    Run run;
    Clock::time_point due;
  };

  Clock::time_point NextTimed(Clock::time_point from) const;
  std::optional<Run> StartIfDueLocked();
  Clock::time_point NextDueLocked() const;

  const Clock::duration period_;
  const Spacing spacing_;
  const Now now_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  bool running_ = false;
  Clock::time_point since_;
  // When the last run began; none before the first.
  std::optional<Clock::time_point> last_start_;
  Clock::time_point next_timed_;
  std::optional<Pending> pending_;
};

// Runs `job` for every run of `schedule`, on a thread of its own that lives as long as the
// process: nothing waits for it, and it ends with the process.
void RunDetached(std::shared_ptr<RunSchedule> schedule,
                 std::function<void(const RunSchedule::Run&)> job);

}  // namespace ciconfig
