// What requests are answered from: the followed branch's tree and the channels of its
// channels.yaml, each with the tree of its ref's commit, published together so that a request
// sees one consistent state. Immutable once built; any thread may read one. A request finds
// its channel here: the opt-in channel that its target names, else the first channel whose
// patterns match its repository's full name, else the followed branch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "workflows/channels.h"
#include "workflows/snapshot.h"

namespace ciconfig::workflows {

// The references the remote listed at the last pull ("refs/heads/main", "refs/tags/v1.4.0"):
// a branch or tag that the remote no longer has is no channel's, although the clone keeps its
// last value.
using ListedRefs = std::set<std::string, std::less<>>;

// The clone that channels are built from, and how.
struct ChannelSource {
  std::string data_dir;
  // The remote's references at the last pull; null when no pull has listed them yet.
  const ListedRefs* listed = nullptr;
};

// Where a channel's repositories are served from.
enum class ChannelState : uint8_t {
  kServing,     // the tree of its ref's commit
  kUnresolved,  // its ref names no commit of the clone: the followed branch serves them
  kUnreadable,  // its commit's tree could not be read: the tree it had before serves them, or
                // without one the followed branch
};

struct ServedChannel {
  ChannelEntry entry;
  ChannelState state = ChannelState::kServing;
  // The tree that answers; null when the followed branch does.
  std::shared_ptr<const WorkflowSnapshot> snapshot;
  // The commit the ref resolved to (hex); "" when it did not.
  std::string commit;
  // Why the ref's commit does not answer; empty while it does.
  Error error;
};

// channels.yaml as the last scan of the followed branch read it.
struct ChannelsInput {
  bool present = false;  // the work tree has the file
  std::string text;      // its text, when it could be read
  Error read_error;      // why it could not
};

class ChannelSet {
 public:
  // `file_error` ("" for none) says why the file's channels are not served at all.
  ChannelSet(ChannelsInput input, std::vector<ServedChannel> channels, std::string file_error,
             std::shared_ptr<const ChannelMatcher> matcher);

  const ChannelsInput& input() const { return input_; }
  const std::vector<ServedChannel>& channels() const { return channels_; }
  const std::string& file_error() const { return file_error_; }
  const std::shared_ptr<const ChannelMatcher>& matcher() const { return matcher_; }

  // The opt-in channel named `name`, or null.
  const ServedChannel* OptIn(std::string_view name) const;
  // The first channel whose patterns match `full_name`, or null.
  const ServedChannel* Match(std::string_view full_name) const;

 private:
  ChannelsInput input_;
  std::vector<ServedChannel> channels_;
  std::string file_error_;
  std::shared_ptr<const ChannelMatcher> matcher_;
};

struct ServedTrees {
  std::shared_ptr<const WorkflowSnapshot> followed;
  // Null without a channels file (and before the first scan of a clone).
  std::shared_ptr<const ChannelSet> channels;
};

// The tree that answers a request (held by the trees it was chosen from) and the name of what it
// belongs to ("default" for the followed branch).
struct Answerer {
  const std::shared_ptr<const WorkflowSnapshot>* snapshot = nullptr;
  std::string_view channel = kDefaultChannel;
  bool is_default() const { return channel == kDefaultChannel; }
};

// What answers a request for the repository `full_name` in `trees`: `opt_in` (when given and
// naming an opt-in channel), else the channel its name matches; a channel whose tree is not in
// service gives way to the followed branch.
Answerer ChooseAnswerer(const ServedTrees& trees, std::string_view full_name,
                        const ServedChannel* opt_in = nullptr);

}  // namespace ciconfig::workflows
