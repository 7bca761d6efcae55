// What the check and render commands share: how they find the workflow tree of the work tree
// they are given, and what they hand back to the entry point. Both own standard output for
// their result, so they log nothing; a failure is one message for standard error.
// Called on the main thread.
#pragma once

#include <string>

#include "common/error.h"
#include "workflows/layout.h"

namespace ciconfig::check {

// Standard output, the message of a failure (empty on success; the entry point writes it as
// the program's error line on standard error) and the exit status.
struct CommandOutcome {
  int status = 0;
  std::string out;
  std::string error;
};

// The workflow tree of the work tree at `path`. A path that is no directory, or one without a
// directory "workflows", fails with a message that says so.
Result<workflows::TreeDirectory> OpenWorkTree(const std::string& path);

}  // namespace ciconfig::check
