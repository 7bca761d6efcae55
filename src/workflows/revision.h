// Which commit of the workflow repository a scan read: the commit the clone's work tree was at
// when the scan began. Read by the thread that owns the clone (start-up before the refresh
// thread runs, then the refresh thread), right before it scans, so that no pull can move the
// clone in between; the result is a plain value that travels with the scan's snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/error.h"

namespace ciconfig::workflows {

class Workflows;

struct Revision {
  std::string commit;       // the full commit id in hex; "" for a tree that is no clone
  int64_t commit_time = 0;  // the committer's time, in seconds since the Unix epoch
};

// The commit that HEAD of the clone at `data_dir` names. Fails when there is no clone or HEAD
// names no commit.
Result<Revision> ReadRevision(const std::string& data_dir);

// Reads the clone's revision, then scans its workflow tree into `workflows` (ReadAll) with the
// channels of its channels.yaml, so that the snapshot put into service carries the commit it
// was read from. `listed` (may be null) holds the references the remote listed at the last
// pull. Fails as either does.
Error ScanClone(Workflows& workflows, const std::string& data_dir,
                const std::set<std::string, std::less<>>* listed = nullptr);

}  // namespace ciconfig::workflows
