// Fuzz target of the channels file and the repository patterns: any text reads into channels
// or findings, and a file without errors holds only channels the service can serve; the first
// three lines of the input, taken as a pattern, a repository name and a wider pattern, match as
// the C library's pathname glob matches them, in time bounded by their lengths, and when the
// wider pattern is said to cover the first, it matches every name the first matches.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "workflows/channels.h"

namespace {

using ciconfig::fuzz::Check;
namespace workflows = ciconfig::workflows;

std::string_view Line(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// fnmatch and the service read a set or an escape alike only in the plain cases; only patterns
// of literals, "*", "?" and "/" are compared with it.
bool Plain(std::string_view pattern) {
  return pattern.find_first_of("[]\\") == std::string_view::npos &&
         pattern.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const workflows::ChannelsFile file = workflows::ParseChannels(input);
  const bool valid = file.FirstError().empty();
  Check(valid || file.channels.empty(), "a file with an error serves no channel");
  Check(file.channels.size() <= workflows::kMaxChannels, "at most 64 channels");
  for (const workflows::ChannelEntry& channel : file.channels) {
    Check(!channel.name.empty() && channel.name != workflows::kDefaultChannel, "a channel's name",
          channel.name);
    Check(!channel.ref.empty(), "a channel's ref");
    Check(channel.repositories.size() == channel.repository_at.size(), "a place per pattern");
    for (const std::string& pattern : channel.repositories) {
      Check(workflows::PatternFault(pattern).empty(), "a pattern of a valid file is sound",
            pattern);
    }
  }

  std::string_view rest = input;
  const std::string pattern(Line(rest));
  const std::string name(Line(rest));
  const std::string wider(Line(rest));
  if (pattern.size() > 64 || name.size() > 64 || wider.size() > 64) return 0;
  const bool matches = workflows::MatchesRepository(pattern, name);
  if (Plain(pattern) && name.find('\0') == std::string::npos) {
    Check(matches == (fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0),
          "matches as the pathname glob", pattern + " " + name);
  }
  if (matches && workflows::PatternCovers(wider, pattern)) {
    Check(workflows::MatchesRepository(wider, name), "a wider pattern matches what it covers",
          wider + " over " + pattern + ": " + name);
  }
  return 0;
}
