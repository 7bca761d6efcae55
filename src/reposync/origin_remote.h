// The mirror's remote "origin" as git configures it: the URL (with url.<base>.insteadOf
// applied), the fetch refspecs and the tag option, opened as an in-memory remote for one
// pull. Any thread; each remote belongs to the thread that opened it.
#pragma once

#include <git2.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "reposync/git_support.h"

namespace ciconfig::reposync {

struct OriginRemote {
  GitRemotePtr remote;
  std::string url;                    // after insteadOf rewriting
  std::vector<std::string> refspecs;  // remote.origin.fetch, in order
  git_remote_autotag_option_t tags = GIT_REMOTE_DOWNLOAD_TAGS_AUTO;
};

// Reads "origin" from the repository's configuration. "remote not found" when it has no
// URL; an invalid fetch refspec fails with libgit2's message for it.
//
// libgit2's own named lookup matches every configuration key against a pattern for
// insteadOf and, with pcre2 10.42, never frees the match data of a key that does not
// match: some 20 KiB per key and lookup, which a service that pulls every few minutes
// would keep forever. This reads the same settings through plain configuration getters.
Result<OriginRemote> OpenOrigin(git_repository* repo);

// Adds the remote "origin" with `url` and git's default refspec for it,
// "+refs/heads/*:refs/remotes/origin/*"; fails if the repository has one already.
Error AddOriginSettings(git_repository* repo, const std::string& url);

// `url` with the longest matching url.<base>.insteadOf prefix replaced by <base>, as git
// rewrites remote URLs; unchanged when none matches.
std::string ApplyInsteadOf(git_config* config, const std::string& url);

}  // namespace ciconfig::reposync
