// The configuration endpoint: decodes the CI server's request, selects the matching workflows
// from one snapshot of the cache, appends the notification step and writes the reply.
// Stateless per request; runs on every connection task at once.
#pragma once

#include "http/message.h"
#include "serve/workflows.h"

namespace ciconfig::serve {

// The handler of POST /ciconfig, answering from `workflows`.
http::Handler MakeHandler(Workflows& workflows);

}  // namespace ciconfig::serve
