// The branch of the workflow repository that the mirror follows, as the clone last saw it. A
// pull merges the remote's HEAD, so that is the remote's HEAD branch: the target of
// refs/remotes/origin/HEAD when the clone has that reference (a clone made by git has), else
// the one remote branch that points at the commit the last pull merged. Read by the thread
// that owns the clone (the refresh thread once it runs); the result is a plain value.
#pragma once

#include <string>

namespace ciconfig::workflows {

// The name of the branch ("main"), or "" when it cannot be told: no clone, no remote
// branch at the merged commit, or several (a new branch made from the tip and not moved yet).
std::string FollowedBranch(const std::string& data_dir);

}  // namespace ciconfig::workflows
