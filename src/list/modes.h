// The four modes of the listing command over an explicit workflow root, writing to a sink so
// that they run the same against standard output and in tests. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "options.h"
#include "workflows/notification.h"

namespace ciconfig::list {

// Receives the listing's output: each call is one whole line, its line break included.
using LineSink = std::function<void(std::string_view line)>;

// The sink of the command: standard output, one unbuffered write per line, so the lines
// interleave with log records (which the logger writes to the same descriptor) in order.
// Write failures are ignored.
void WriteStdout(std::string_view line);

// Chooses the mode from which options are set and runs it on the tree at `root`; a workflow
// is shown with `step`.
Error Dispatch(const std::string& root, const ListOptions& options,
               const workflows::NotificationStep& step, const LineSink& print);

// The suffix directories.
Error ListSuffix(const std::string& root, const LineSink& print);
// The action directories of `suffix`.
Error ListActions(const std::string& root, std::string_view suffix, const LineSink& print);
// Every entry of the action directory that is not a directory, whatever its name.
Error ListWorkflow(const std::string& root, std::string_view suffix, std::string_view action,
                   const LineSink& print);
// One workflow file under a heading, then, unless it opts out, its notification step under a
// heading of its own: the text that the service places in the workflow (after it, for the
// layout the step was made for, with the line break it begins with).
Error DisplayWorkflow(const std::string& root, std::string_view suffix, std::string_view action,
                      std::string_view workflow, const workflows::NotificationStep& step,
                      const LineSink& print);

}  // namespace ciconfig::list
