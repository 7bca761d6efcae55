// The configuration service: opens the operations listener when asked, fetches the CI server's
// key, loads the workflow cache, starts the refresh and answers signed requests until SIGINT
// or SIGTERM. SIGHUP starts a refresh cycle at once and fetches the key again.
#pragma once

#include "common/error.h"
#include "options.h"

namespace ciconfig::serve {

// Runs the service with `options` (the data directory, the repository and the serve
// command's own); returns an error only when start-up fails.
Error Serve(const Options& options);

}  // namespace ciconfig::serve
