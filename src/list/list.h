// The listing command: browses the workflow tree on disk and shows one workflow with the
// notification step the service would append. Runs on the main thread only.
#pragma once

#include "common/error.h"
#include "options.h"

namespace ciconfig::list {

// Lists or displays according to options.DataDir and options.List.
Error List(const Options& options);

}  // namespace ciconfig::list
