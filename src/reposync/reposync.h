// Repository synchronisation: creates or opens the local clone in the data directory and
// pulls from its remote "origin". Runs on one thread at a time; holds no state between calls.
#pragma once

#include "common/error.h"

namespace ciconfig::reposync {

// Brings the clone at CLI.DataDir up to date with CLI.Repository.
Error Sync();

}  // namespace ciconfig::reposync
