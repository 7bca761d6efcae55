// The configuration endpoint: decodes the CI server's request, selects the matching workflows
// from one snapshot of the cache, appends the notification step and writes the reply.
// The handler keeps the prepared reply items of each action directory that requests select,
// built on first use once per cache snapshot and shared by all requests; otherwise it is
// stateless. Runs on every connection task at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/message.h"
#include "workflows/cache.h"

namespace ciconfig::serve {

// The handler of POST /ciconfig, answering from `workflows`, which must outlive it.
//  - 200: {"configs":[...]} and a line break, every workflow whose suffix directory ends the
//    repository's name and whose action directory equals the pipeline's event;
//  - 400: "Error parsing JSON: <fault>" for a body that does not decode;
//  - 500, empty: a notification step of a selected workflow could not be built.
http::Handler MakeHandler(workflows::Workflows& workflows);

// Builds the notification step of a workflow from its name.
using StepGenerator = std::function<Result<std::string>(std::string_view workflow_name)>;

// The same handler with the notification step built by `generate_step`, which is called once
// per cache snapshot for each workflow of a selected action directory, from whichever request
// thread selects that directory first.
http::Handler MakeHandler(workflows::Workflows& workflows, StepGenerator generate_step);

}  // namespace ciconfig::serve
