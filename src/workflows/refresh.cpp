#include "workflows/refresh.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "cilogger/logger.h"
#include "reposync/reposync.h"
#include "workflows/followed_branch.h"
#include "workflows/revision.h"

namespace ciconfig::workflows {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the process at once with status 2: no graceful shutdown, no cleanup.
[[noreturn]] void Fatal(const Error& error) {
  std::string report = error.message() + "\n\nthe refresh task stopped; exiting with status 2\n";
  const char* p = report.data();
  size_t left = report.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(2);
}

// Timed cycles are routine and stay at debug level, like the rest of a quiet cycle; a cycle
// that an operator or a push asked for is worth a line in the log.
void LogCycleStart(const RunSchedule::Run& run) {
  const int level = run.trigger == Trigger::kTimer ? cilogger::kDebug : cilogger::kInfo;
  cilogger::Default().Log(level, "refresh cycle started", "trigger", TriggerName(run.trigger),
                          "requests", run.requests);
}

}  // namespace

Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report) {
  const auto pull_start = Clock::now();
  reposync::PullOutcome outcome;
  {
    Result<reposync::Repository> repo = reposync::Repository::Open(data_dir);
    if (!repo.ok()) return repo.error().WithPrefix("failed to open repository: ");
    if (Error e = repo.value().CheckWorktree()) return e.WithPrefix("failed to open worktree: ");
    Result<reposync::PullOutcome> pulled = repo.value().Pull(repository_option);
    if (!pulled.ok()) return pulled.error().WithPrefix("failed to pull repository: ");
    outcome = pulled.value();
  }  // the clone is closed before the rescan
  const auto pull_duration = Clock::now() - pull_start;
  const bool updated = outcome != reposync::PullOutcome::kAlreadyUpToDate;
  if (!updated) {
    cilogger::Default().Debug("already up-to-date, no update");
  } else if (Error e = ScanClone(workflows, data_dir)) {
    return e.WithPrefix("failed to sync repository: ");
  }
  if (report != nullptr) {
    report->updated = updated;
    report->pull_duration = pull_duration;
    report->cycle_duration = Clock::now() - pull_start;
    report->finished = std::chrono::system_clock::now();
    report->followed_branch = FollowedBranch(data_dir);
  }
  return {};
}

std::shared_ptr<RunSchedule> MakeRefreshSchedule() {
  return std::make_shared<RunSchedule>(
      kRefreshPause, /*first_at_once=*/true,
      RunSchedule::Spacing().Set(Trigger::kHook, kHookCycleSpacing));
}

void StartBackground(std::shared_ptr<RunSchedule> schedule, Workflows& workflows,
                     const std::string& data_dir, const std::string& repository_option,
                     RefreshObserver observer) {
  RunDetached(std::move(schedule), [&workflows, observer = std::move(observer), data_dir,
                                    repository = repository_option](const RunSchedule::Run& run) {
    LogCycleStart(run);
    RefreshReport report;
    report.trigger = run.trigger;
    if (Error e = RefreshCycle(workflows, data_dir, repository, &report)) Fatal(e);
    if (observer) observer(report);
  });
}

}  // namespace ciconfig::workflows
