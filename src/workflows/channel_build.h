// Building the channels of a channels file: each channel's ref resolved in the clone to a
// commit, and that commit's workflows read from the clone's objects into a snapshot whose texts
// the cache's content store shares with every other tree it holds. What the last build had and
// still holds is reused: a channel whose commit did not move keeps its tree, channels at one
// commit share one. Runs on the thread that owns the clone (start-up, then the refresh thread).
#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cilogger/logger.h"
#include "common/error.h"
#include "workflows/channel_set.h"
#include "workflows/content_store.h"

namespace ciconfig::workflows {

struct ResolvedRef {
  git_oid commit{};
  // "branch", "tag" or "commit"
  std::string_view kind;
  // Both a branch and a tag bear the name; the tag was taken.
  bool ambiguous = false;
};

// The commit that a channel's `ref` names in `repo`: "refs/heads/NAME" the branch NAME,
// "refs/tags/NAME" the tag NAME, a full commit id (40 hexadecimal digits) that commit when the
// clone holds it, and any other text the tag of that name or, when there is none, the branch
// (as git resolves a name, tags first). A branch is the remote's, refs/remotes/origin/NAME; a
// tag is peeled to its commit. With `listed`, a branch or tag counts only while the remote
// lists it.
Result<ResolvedRef> ResolveChannelRef(git_repository* repo, std::string_view ref,
                                      const ListedRefs* listed);

// The channels of `input` served from the clone at `source`, their texts in `store`, new trees
// carrying `cache_version`. From `previous` (the set in service, may be null) are kept: the
// matcher when the file's text is the same, the tree of each commit that is still wanted, and
// for a channel whose new commit cannot be read, the tree it had. Logs through `log` what the
// reading of each tree logs, with the attribute `channel`.
std::shared_ptr<const ChannelSet> BuildChannels(ChannelsInput input, const ChannelSet* previous,
                                                const ChannelSource& source,
                                                const std::shared_ptr<ContentStore>& store,
                                                int64_t cache_version, const cilogger::Logger& log);

// Writes what `now` means for the service, next to `before` (the set it replaced, may be null):
// "serving channel" for each channel whose tree is new, a warning for each channel whose ref
// does not resolve or whose tree cannot be read (every time: once per refresh cycle), and, with
// `file_records`, an error when the file is refused and a warning for each warning of the file.
void LogChannels(const ChannelSet* now, const ChannelSet* before, bool file_records,
                 const cilogger::Logger& log);

// Whether `a` and `b` serve every channel from the same tree and state.
bool SameService(const ChannelSet& a, const ChannelSet& b);

}  // namespace ciconfig::workflows
