// The configuration service: fetches the CI server's key, loads the workflow cache, starts
// the refresh and answers signed requests until SIGINT or SIGTERM.
#pragma once

#include "common/error.h"

namespace ciconfig::serve {

// Runs the service; returns an error only when start-up fails.
Error Serve();

}  // namespace ciconfig::serve
