// The refresh of the mirror: a cycle pulls the clone and, when the pull applied changes,
// rescans the workflow cache. Cycles run on the refresh thread, one at a time, as its schedule
// says: every 300 seconds after the end of the last cycle of any kind, at once when a reload
// signal asks, and when a push hook asks, at once unless the last cycle began less than a
// second before, then a second after that start. Any failure other than "already up-to-date"
// ends the process with status 2, whatever started the cycle: the service never goes on
// serving from a clone it failed to refresh. One refresh thread per process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/run_schedule.h"
#include "workflows/cache.h"

namespace ciconfig::workflows {

inline constexpr std::chrono::seconds kRefreshPause{300};
// The least time from the start of a cycle to the start of one that a push hook asks for: a
// replayed or repeated hook costs the git host at most one pull a second, and the hooks that
// arrive meanwhile are answered by that pull.
inline constexpr std::chrono::seconds kHookCycleSpacing{1};

// What a successful refresh cycle did.
struct RefreshReport {
  Trigger trigger = Trigger::kTimer;
  bool updated = false;  // the pull applied changes and the cache was rescanned
  std::chrono::nanoseconds pull_duration{0};   // opening the clone and pulling
  std::chrono::nanoseconds cycle_duration{0};  // the whole cycle, rescan included
  std::chrono::system_clock::time_point finished;
  // The branch the mirror follows after the cycle (FollowedBranch); "" when unknown.
  std::string followed_branch;
};

// Told of each successful cycle, on the refresh thread.
using RefreshObserver = std::function<void(const RefreshReport&)>;

// One refresh cycle: open the clone at `data_dir`, pull with the credentials of
// `repository_option`, and after changes rescan into `workflows` with the commit the pull left
// the clone at (ScanClone). Returns the message that ends the process ("failed to pull
// repository: ..."), or success and, with `report`, what the cycle did.
Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report = nullptr);

// The refresh schedule: the first cycle at once, then one 300 seconds after each; a reload
// signal starts one at once, a push hook no sooner than kHookCycleSpacing after the last.
std::shared_ptr<RunSchedule> MakeRefreshSchedule();

// Starts the refresh thread, which runs a cycle for every run of `schedule`, each after a
// record of what started it; `observer` (may be empty) is told of every successful cycle.
// Called once, after the first successful ReadAll; the thread is never stopped and ends with
// the process.
void StartBackground(std::shared_ptr<RunSchedule> schedule, Workflows& workflows,
                     const std::string& data_dir, const std::string& repository_option,
                     RefreshObserver observer);

}  // namespace ciconfig::workflows
