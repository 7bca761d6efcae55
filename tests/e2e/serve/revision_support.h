// What the revision tests share: commits on the test's workflow remote with a committer time
// of the test's choosing, and what git itself says of the remote's HEAD commit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "git_servers.h"
#include "service_fixture.h"

namespace ciconfig::testing {

// The remote's HEAD commit as git tells it: the full id, and the committer time in Unix
// seconds and in RFC 3339 UTC.
struct RemoteCommit {
  std::string id;
  std::string unix_time;
  std::string utc;
};

inline RemoteCommit HeadOf(const WorkflowRemote& remote) {
  const std::string git = "git -C " + remote.path() + " ";
  RemoteCommit head;
  head.id = Git("-C " + remote.path() + " rev-parse HEAD");
  head.unix_time = Git("-C " + remote.path() + " log -1 --format=%ct");
  std::string utc =
      Shell("TZ=UTC " + git + "log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd");
  while (!utc.empty() && utc.back() == '\n') utc.pop_back();
  head.utc = utc;
  return head;
}

// Commits `files` on `remote` with the committer time `committed` (Unix seconds) in the zone
// +05:30, and an author time a year earlier, so that a report of the author's time, or of the
// local time of the zone, shows.
inline RemoteCommit CommitAt(WorkflowRemote& remote,
                             const std::map<std::string, std::optional<std::string>>& files,
                             long committed) {
  remote.Commit(files);
  const std::string authored = std::to_string(committed - 365L * 24 * 3600) + " +0530";
  Shell("git -C " + remote.path() + " commit -q --amend --no-edit --date='" + authored + "'",
        {{"GIT_COMMITTER_DATE", std::to_string(committed) + " +0530"},
         {"GIT_COMMITTER_NAME", "test"},
         {"GIT_COMMITTER_EMAIL", "test@localhost"},
         {"GIT_CONFIG_NOSYSTEM", "1"},
         {"HOME", "/nonexistent"}});
  return HeadOf(remote);
}

}  // namespace ciconfig::testing
