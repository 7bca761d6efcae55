#include "workflows/refresh.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cilogger/logger.h"
#include "reposync/reposync.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {
namespace {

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

}  // namespace

Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option, RefreshReport* report) {
  const auto pull_start = std::chrono::steady_clock::now();
  reposync::PullOutcome outcome;
  {
    Result<reposync::Repository> repo = reposync::Repository::Open(data_dir);
    if (!repo.ok()) return repo.error().WithPrefix("failed to open repository: ");
    if (Error e = repo.value().CheckWorktree()) return e.WithPrefix("failed to open worktree: ");
    Result<reposync::PullOutcome> pulled = repo.value().Pull(repository_option);
    if (!pulled.ok()) return pulled.error().WithPrefix("failed to pull repository: ");
    outcome = pulled.value();
  }  // the clone is closed before the rescan
  const auto pull_duration = std::chrono::steady_clock::now() - pull_start;
  const bool updated = outcome != reposync::PullOutcome::kAlreadyUpToDate;
  if (!updated) {
    cilogger::Default().Debug("already up-to-date, no update");
  } else if (Error e = workflows.ReadAll(WorkflowRoot(data_dir))) {
    return e.WithPrefix("failed to sync repository: ");
  }
  if (report != nullptr) {
    *report = RefreshReport{updated, pull_duration, std::chrono::system_clock::now()};
  }
  return {};
}

void StartBackground(Workflows& workflows, const std::string& data_dir,
                     const std::string& repository_option, RefreshObserver observer) {
  std::thread([&workflows, observer = std::move(observer), data_dir,
               repository = repository_option] {
    for (;;) {
      RefreshReport report;
      if (Error e = RefreshCycle(workflows, data_dir, repository, &report)) Fatal(e);
      if (observer) observer(report);
      std::this_thread::sleep_for(kRefreshPause);
    }
  }).detach();
}

}  // namespace ciconfig::workflows
