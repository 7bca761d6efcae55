// Channels: the file channels.yaml at the top of the workflow repository names revisions that
// some repositories get instead of the followed branch. Each channel has a name, a ref (a
// branch or tag of the workflow repository, or a full commit id, a pin), the repositories it
// answers (shell-style patterns of the CI server's full name OWNER/NAME), and may be chosen by
// a request whose target names it (opt_in). This unit reads the file, tells what is wrong with
// it, and matches repository names against patterns; ChannelMatcher remembers the channel of
// each name it has matched.
// The functions are stateless, any thread; a ChannelMatcher may be used by every thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "workflows/yaml_events.h"

namespace ciconfig::workflows {

// Where the file lies in the work tree, and the most it may hold.
inline constexpr std::string_view kChannelsFile = "channels.yaml";
inline constexpr size_t kMaxChannelsFileSize = 1 << 20;
// The most channels a file may name: each is a label value of the metrics.
inline constexpr size_t kMaxChannels = 64;
// The name of the followed branch wherever a channel's name is shown; no channel bears it.
inline constexpr std::string_view kDefaultChannel = "default";

struct ChannelEntry {
  std::string name;
  std::string ref;
  std::vector<std::string> repositories;
  bool opt_in = false;
  // Where the channel, its ref and each pattern stand in the file.
  TextPosition at;
  TextPosition ref_at;
  std::vector<TextPosition> repository_at;
};

struct ChannelsFinding {
  TextPosition at;
  bool error = true;  // else a warning: the file is read all the same
  std::string message;
};

// What a channels file holds: its channels, in order, and what is wrong with it. With any error
// among the findings the file is refused as a whole (`channels` is then empty).
struct ChannelsFile {
  std::vector<ChannelEntry> channels;
  std::vector<ChannelsFinding> findings;

  // The first error, "channels.yaml:LINE:COLUMN: message", or "" when there is none.
  std::string FirstError() const;
};

// Reads a channels file: a mapping whose `channels` is a list of mappings, each with `name` (1 to
// 63 lower-case letters, digits, ".", "_" and "-", beginning with a letter or digit; unique;
// never "default"), `ref` (a branch or tag name, or a full commit id), `repositories` (a list
// of patterns) and optional `opt_in` (true or false). Unknown keys are warnings. Aliases are
// followed; the file names at most kMaxChannels channels.
ChannelsFile ParseChannels(std::string_view text);

// Whether the repository `full_name` ("acme/billing-api") matches `pattern`: "*" stands for any
// run of characters within one path element, "?" for one character but "/", "[...]" for one
// of a set ("[!...]" or "[^...]" for one outside it), "\" makes the next character literal;
// every other character stands for itself, upper and lower case apart. The time is at most
// the product of the two lengths.
bool MatchesRepository(std::string_view pattern, std::string_view full_name);

// Whether every name that `narrower` matches is matched by `wider` too, so that a channel
// after one of `wider` never gets a repository by `narrower`. Sure when it says so; a pattern
// with sets it cannot compare may be covered without this telling.
bool PatternCovers(std::string_view wider, std::string_view narrower);

// The problem of a pattern, or "" for a sound one: empty, a control or space character, an
// unclosed set, a "\" at the end, longer than 256 bytes.
std::string PatternFault(std::string_view pattern);

// The channel of each repository name, by the first channel whose patterns match it,
// remembered for the next requests: at most kMatcherBound names are kept (beyond that, names
// push others out and are matched again when they return). Thread-safe.
class ChannelMatcher {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 1024;
  static constexpr size_t kMatcherBound = kShards * kPerShard;

  explicit ChannelMatcher(std::vector<std::vector<std::string>> patterns);
  ChannelMatcher(const ChannelMatcher&) = delete;
  ChannelMatcher& operator=(const ChannelMatcher&) = delete;

  // The index of the first channel with a pattern that matches `full_name`, or nullopt.
  std::optional<size_t> Match(std::string_view full_name) const;

  // The names remembered now.
  size_t remembered() const;

 private:
  static constexpr uint16_t kNone = 0xFFFF;
  // Looks names up as they come, without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, uint16_t, NameHash, std::equal_to<>>
        channel_of;  // guarded by mutex
  };
  uint16_t MatchAnew(std::string_view full_name) const;

  const std::vector<std::vector<std::string>> patterns_;
  mutable std::array<Shard, kShards> shards_;
};

// The text of channels.yaml at the top of the work tree `work_tree`, read as the scan reads a
// workflow (no link that leaves the work tree, a regular file of at most
// kMaxChannelsFileSize bytes); nullopt when there is none.
Result<std::optional<std::string>> ReadChannelsFile(const std::string& work_tree);

}  // namespace ciconfig::workflows
