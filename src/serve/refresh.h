// The periodic refresh: every 300 seconds the clone is pulled and, when the pull applied
// changes, the workflow cache is rescanned. Any failure other than "already up-to-date" ends the
// process with status 2: the service never goes on serving from a clone it failed to refresh.
// Runs on a thread of its own, one per process.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "serve/workflows.h"

namespace ciconfig::serve {

inline constexpr std::chrono::seconds kRefreshPause{300};

// One refresh cycle: open the clone at `data_dir`, pull with the credentials of
// `repository_option`, and rescan into `workflows` after changes. Returns the message that
// ends the process ("failed to pull repository: ..."), or success.
Error RefreshCycle(Workflows& workflows, const std::string& data_dir,
                   const std::string& repository_option);

}  // namespace ciconfig::serve
