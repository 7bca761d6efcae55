// The listing command: browses the workflow tree on disk and shows one workflow with the
// notification step the service would place in it. Runs on the main thread only.
#pragma once

#include "common/error.h"
#include "options.h"
#include "workflows/notification.h"

namespace ciconfig::list {

// Lists or displays according to options.DataDir and options.List; a workflow is shown with
// `step` as the service places it.
Error List(const Options& options, const workflows::NotificationStep& step);

}  // namespace ciconfig::list
