// Seeding a new clone from a repository on the same machine: the remote's pack files and
// loose objects are hard-linked (or copied, across file systems) into the clone's object
// store, so that the fetch that follows finds every object present and only stores
// references. The remote is never modified. Called by the pull on its own thread.
#pragma once

#include <git2.h>

#include <string>

#include "common/error.h"

namespace ciconfig::reposync {

// Links or copies into `clone` every pack (with its index) and loose object of the
// repository at `remote_path` that the clone lacks. Does nothing for a remote that borrows
// objects from elsewhere (objects/info/alternates): the fetch then transfers them. Files
// appear under their final names only when complete, so a failure leaves a clone that the
// normal fetch can still fill.
Error SeedFromLocalRemote(git_repository* clone, const std::string& remote_path);

}  // namespace ciconfig::reposync
