// The periodic refresh: every 300 seconds the clone is pulled and, when the pull applied
// changes, the workflow cache is rescanned. Any failure other than "already up-to-date" ends the
// process with status 2: the service never goes on serving from a clone it failed to refresh.
// Runs on a thread of its own, one per process.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "workflows/cache.h"

namespace ciconfig::workflows {

inline constexpr std::chrono::seconds kRefreshPause{300};

// What a successful refresh cycle did.
struct RefreshReport {
  bool updated = false;  // the pull applied changes and the cache was rescanned
  std::chrono::nanoseconds pull_duration{0};  // opening the clone and pulling
  std::chrono::system_clock::time_point finished;
};

// Told of each successful cycle, on the refresh thread.
using RefreshObserver = std::function<void(const RefreshReport&)>;

// One refresh cycle: open the clone at `data_dir`, pull with the credentials of
// `repository_option`, and rescan into `workflows` after changes. Returns the message that
// ends the process ("failed to pull repository: ..."), or success and, with `report`, what
// the cycle did.
Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report = nullptr);

// Starts the refresh thread: a cycle at once, then one 300 seconds after the end of each;
// `observer` (may be empty) is told of every successful cycle. Called once, after the first
// successful ReadAll; the thread is never stopped and ends with the process.
void StartBackground(Workflows& workflows, const std::string& data_dir,
                     const std::string& repository_option, RefreshObserver observer);

}  // namespace ciconfig::workflows
