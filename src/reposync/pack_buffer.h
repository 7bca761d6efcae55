// Batching of received pack data for libgit2's indexer. The protocol hands the indexer one
// piece per packet (a few kilobytes each); the indexer maps, writes and unmaps the pack file
// for every piece, and on a virtual machine each unmap costs a TLB flush. An object database
// backend that gathers the pieces into large blocks before handing them over removes most of
// that cost without changing what is stored. Used by the pull on its own thread.
#pragma once

#include <git2.h>

#include "common/error.h"

namespace ciconfig::reposync {

// Makes every pack fetched into `repo` through this handle pass through the batching
// backend, which indexes it into the repository's own pack directory exactly as the
// built-in pack backend does.
Error BatchReceivedPacks(git_repository* repo);

}  // namespace ciconfig::reposync
