// The refresh of the mirror: a cycle pulls the clone and, when the pull applied changes,
// rescans the workflow cache. Cycles run on the refresh thread, one at a time, as its schedule
// says: every 300 seconds after the end of the last cycle of any kind, at once when a reload
// signal asks, and when a push hook asks, at once unless the last cycle began less than a
// second before, then a second after that start. What a failed cycle does is the operator's
// choice: by default any failure other than "already up-to-date" ends the process with status
// 2, whatever started the cycle, so the service never goes on serving from a clone it failed
// to refresh; with keep-serving the failure is an ERROR record, the workflows in service stay,
// and the next cycle tries again. A cycle that finds the clone held by another process of the
// program (longer than a pull waits for it) is such a record in either case: the clone is
// sound, and the next cycle pulls. One refresh thread per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/run_schedule.h"
#include "workflows/cache.h"

namespace ciconfig::workflows {

inline constexpr std::chrono::seconds kRefreshPause{300};
// The least time from the start of a cycle to the start of one that a push hook asks for: a
// replayed or repeated hook costs the git host at most one pull a second, and the hooks that
// arrive meanwhile are answered by that pull.
inline constexpr std::chrono::seconds kHookCycleSpacing{1};

// What a failed pull does to the service: at start-up and in every refresh cycle.
enum class OnPullFailure : uint8_t {
  // The process ends: status 1 at start-up, 2 in a refresh cycle.
  kExit,
  // An ERROR record; the workflows in service stay (at start-up, those of a complete clone)
  // and the next cycle tries again.
  kKeepServing,
};

// "exit" or "keep-serving"; nullopt for anything else.
std::optional<OnPullFailure> ParseOnPullFailure(std::string_view text);

// Why a refresh cycle failed: a small fixed set, for the failure counter and the records.
enum class PullFailure : uint8_t {
  kUnreachable,     // the remote cannot be reached or stopped answering
  kAuthentication,  // credentials, host key or certificate refused
  kNonFastForward,  // the remote's history was rewritten; never followed
  kLocal,           // the clone or the disk under it
  kScan,            // the pull succeeded, the new workflow tree could not be scanned
  kOther,
};
inline constexpr size_t kPullFailureCount = 6;

// The label of `kind`: "unreachable", "authentication", "non_fast_forward", "local", "scan",
// "other".
std::string_view PullFailureName(PullFailure kind);

// The kind of a failed pull, by its error's code (never kScan, which only a cycle tells).
PullFailure ClassifyPullFailure(const Error& error);

// What a refresh cycle did.
struct RefreshReport {
  Trigger trigger = Trigger::kTimer;
  bool updated = false;  // the pull applied changes and the cache was rescanned
  // Empty after a successful cycle; else the message of the failure ("failed to pull
  // repository: ...") and its kind.
  Error error;
  PullFailure failure = PullFailure::kOther;
  std::chrono::nanoseconds pull_duration{0};   // opening the clone and pulling
  std::chrono::nanoseconds cycle_duration{0};  // the whole cycle, rescan included
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
  // The branch the mirror follows after the cycle (FollowedBranch); "" when unknown.
  std::string followed_branch;
  // The refs of the channels in service after the cycle (ChannelRefs).
  std::vector<std::string> channel_refs;
};

// Told of every cycle on the refresh thread: when it starts, and how it ended. Either may be
// empty.
struct RefreshObserver {
  std::function<void(Trigger trigger, std::chrono::system_clock::time_point when)> started;
  std::function<void(const RefreshReport& report)> finished;
};

// One refresh cycle: open the clone at `data_dir`, pull with the credentials of
// `repository_option`, and after changes (or, with `rescan`, in any case) rescan into
// `workflows` with the commit the pull left the clone at and the channels (ScanClone); without
// a rescan, the channels' refs are resolved again (RefreshChannels). Returns the message of a
// failure ("failed to pull repository: ..."), or success; `report` (may be null) is told what
// the cycle did, a failure and its kind included.
Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report = nullptr,
                   bool rescan = false);

// The refs that the channels in service of `workflows` name, as their file spells them.
std::vector<std::string> ChannelRefs(const Workflows& workflows);

// The refresh schedule: the first cycle at once, then one 300 seconds after each; a reload
// signal starts one at once, a push hook no sooner than kHookCycleSpacing after the last.
std::shared_ptr<RunSchedule> MakeRefreshSchedule();

// What the refresh thread works on.
struct RefreshSettings {
  std::string data_dir;
  std::string repository_option;
  OnPullFailure on_pull_failure = OnPullFailure::kExit;
};

// Starts the refresh thread, which runs a cycle for every run of `schedule`, each after a
// record of what started it, and tells `observer` of each. A failed cycle ends the process
// or, with keep-serving, is logged at ERROR ("failed to refresh workflows, the workflows in
// service stay"); after a failed rescan the next cycles rescan until one succeeds, so the
// failure stays in view while nothing new arrives. Called once, after the first successful
// ReadAll; the thread is never stopped and ends with the process.
void StartBackground(std::shared_ptr<RunSchedule> schedule, Workflows& workflows,
                     RefreshSettings settings, RefreshObserver observer);

}  // namespace ciconfig::workflows
