#include "workflows/refresh.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "cilogger/logger.h"
#include "reposync/reposync.h"
#include "workflows/followed_branch.h"
#include "workflows/revision.h"

namespace ciconfig::workflows {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, kPullFailureCount> kPullFailureNames = {
    "unreachable", "authentication", "non_fast_forward", "local", "scan", "other"};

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

// Opens the clone and pulls; an error carries the prefix of its step, and `failure` its kind.
// The clone is closed before this returns, so a rescan reads it alone.
Result<reposync::PullOutcome> OpenAndPull(const std::string& data_dir,
                                          const std::string& repository_option,
                                          PullFailure& failure, ListedRefs& listed) {
  Result<reposync::Repository> repo = reposync::Repository::Open(data_dir);
  if (!repo.ok()) {
    failure = ClassifyPullFailure(repo.error());
    return repo.error().WithPrefix("failed to open repository: ");
  }
  if (Error e = repo.value().CheckWorktree()) {
    failure = ClassifyPullFailure(e);
    return e.WithPrefix("failed to open worktree: ");
  }
  std::vector<std::string> names;
  Result<reposync::PullOutcome> pulled =
      repo.value().Pull(repository_option, reposync::kCloneLockWait, &names);
  listed = ListedRefs(names.begin(), names.end());
  if (!pulled.ok()) {
    failure = ClassifyPullFailure(pulled.error());
    return pulled.error().WithPrefix("failed to pull repository: ");
  }
  return pulled;
}

}  // namespace

std::optional<OnPullFailure> ParseOnPullFailure(std::string_view text) {
  if (text == "exit") return OnPullFailure::kExit;
  if (text == "keep-serving") return OnPullFailure::kKeepServing;
  return std::nullopt;
}

std::string_view PullFailureName(PullFailure kind) {
  return kPullFailureNames[static_cast<size_t>(kind)];
}

PullFailure ClassifyPullFailure(const Error& error) {
  switch (error.code()) {
    case Error::Code::kPullUnreachable:
      return PullFailure::kUnreachable;
    case Error::Code::kPullAuthentication:
      return PullFailure::kAuthentication;
    case Error::Code::kPullNonFastForward:
      return PullFailure::kNonFastForward;
    case Error::Code::kPullLocal:
      return PullFailure::kLocal;
    default:
      return PullFailure::kOther;
  }
}

Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report, bool rescan) {
  RefreshReport unread;
  RefreshReport& told = report != nullptr ? *report : unread;
  const auto start = Clock::now();
  PullFailure failure = PullFailure::kOther;
  ListedRefs listed;
  const Result<reposync::PullOutcome> pulled =
      OpenAndPull(data_dir, repository_option, failure, listed);
  told.pull_duration = Clock::now() - start;
  Error error = pulled.error();
  if (pulled.ok()) {
    told.updated = pulled.value() != reposync::PullOutcome::kAlreadyUpToDate;
    if (!told.updated) cilogger::Default().Debug("already up-to-date, no update");
    // Another process of the program beside the service (a sync, a list) may have pulled into
    // the clone first, the lock taking turns: this pull then finds nothing new, yet the clone
    // is at a newer commit than the tree in service.
    bool clone_moved = false;
    if (!told.updated && !rescan) {
      const Result<Revision> head = ReadRevision(data_dir);
      clone_moved = head.ok() && head.value().commit != workflows.Snapshot()->revision().commit;
    }
    if (told.updated || rescan || clone_moved) {
      if (Error e = ScanClone(workflows, data_dir, &listed)) {
        error = e.WithPrefix("failed to sync repository: ");
        failure = PullFailure::kScan;
      }
      told.updated = !error;
    } else {
      // A channel's ref may move without anything new to fetch (a tag moved back), or leave
      // the remote.
      workflows.RefreshChannels(ChannelSource{data_dir, &listed});
    }
  }
  if (!error) {
    told.followed_branch = FollowedBranch(data_dir);
    told.channel_refs = ChannelRefs(workflows);
  }
  told.error = error;
  told.failure = error ? failure : PullFailure::kOther;
  told.cycle_duration = Clock::now() - start;
  told.finished = std::chrono::system_clock::now();
  return error;
}

std::vector<std::string> ChannelRefs(const Workflows& workflows) {
  std::vector<std::string> refs;
  const std::shared_ptr<const ServedTrees> served = workflows.Served();
  if (!served->channels) return refs;
  for (const ServedChannel& channel : served->channels->channels()) {
    refs.push_back(channel.entry.ref);
  }
  return refs;
}

std::shared_ptr<RunSchedule> MakeRefreshSchedule() {
  return std::make_shared<RunSchedule>(
      kRefreshPause, /*first_at_once=*/true,
      RunSchedule::Spacing().Set(Trigger::kHook, kHookCycleSpacing));
}

void StartBackground(std::shared_ptr<RunSchedule> schedule, Workflows& workflows,
                     RefreshSettings settings, RefreshObserver observer) {
  // A rescan that failed is owed until one succeeds; only the refresh thread touches it.
  auto rescan_owed = std::make_shared<bool>(false);
  RunDetached(std::move(schedule), [&workflows, settings = std::move(settings),
                                    observer = std::move(observer),
                                    rescan_owed](const RunSchedule::Run& run) {
    RefreshReport report;
    report.trigger = run.trigger;
    report.started = std::chrono::system_clock::now();
    // Told before the record, so that whoever reads the record finds the cycle reported.
    if (observer.started) observer.started(run.trigger, report.started);
    LogCycleStart(run);
    const Error error = RefreshCycle(workflows, settings.data_dir, settings.repository_option,
                                     &report, *rescan_owed);
    if (error) {
      // Another process of the program holding the clone (an operator's sync that waits on a
      // slow remote) is no fault of the clone or the remote: the next cycle pulls, whatever
      // the setting.
      if (settings.on_pull_failure == OnPullFailure::kExit && !error.IsDataDirInUse()) {
        Fatal(error);
      }
      *rescan_owed = *rescan_owed || report.failure == PullFailure::kScan;
      cilogger::Default().Error("failed to refresh workflows, the workflows in service stay",
                                "error", error, "kind", PullFailureName(report.failure), "trigger",
                                TriggerName(run.trigger), "revision",
                                workflows.Snapshot()->revision().commit);
    } else {
      *rescan_owed = false;
    }
    if (observer.finished) observer.finished(report);
  });
}

}  // namespace ciconfig::workflows
