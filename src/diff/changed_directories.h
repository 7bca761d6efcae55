// Which suffix and action directories a comparison of two trees must read: those whose answers
// a change can alter, found from the paths that differ (not by reading every file), and for
// the checks also those whose workflows one reply can hold next to them.
// Functions of the caller's thread, which owns the trees.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "diff/directory_set.h"
#include "workflows/walk.h"

namespace ciconfig::diff {

// The directories whose served texts may differ between the workflow tree `from` (null for a
// tree without one) and `to`, given `changed`, the paths from the top of the repository whose
// entries differ: every directory that holds a changed path, or lies below a changed attributes
// file (which can change the checkout filters); every directory when there is no tree on the
// `from` side or a workflow root is a link (`plain_roots` false); and every directory with a
// workflow link that reads differently on the two sides, since a link's text is its target's,
// wherever that is. Fails when the `from` tree cannot be listed.
Result<DirectorySet> ChangedDirectories(const std::vector<std::string>& changed,
                                        const workflows::WalkableDirectory* from,
                                        const workflows::WalkableDirectory& to, bool plain_roots);

// `changed` with its whole suffix directories named action by action, and with the action
// directories that a reply can hold together with one of them: the same action of every
// suffix directory whose name ends the other's, on either side. Two workflows of one name in
// one reply are found only with both directories read.
DirectorySet WithReplyNeighbours(const DirectorySet& changed,
                                 const workflows::WalkableDirectory* from,
                                 const workflows::WalkableDirectory& to);

}  // namespace ciconfig::diff
