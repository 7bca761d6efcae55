#include "check/channels_check.h"

#include <git2.h>

#include <utility>

#include "common/quote.h"
#include "reposync/git_support.h"
#include "workflows/channel_build.h"
#include "workflows/channels.h"

namespace ciconfig::check {
namespace {

using workflows::ChannelEntry;
using workflows::TextPosition;

Finding At(const TextPosition& at, Severity severity, std::string message) {
  return Finding{std::string(workflows::kChannelsFile), at.line, at.column, severity,
                 std::move(message)};
}

// Each ref resolved in the clone, as the service resolves it (without the remote's listing,
// which only a pull has).
void CheckRefs(const std::string& path, const std::vector<ChannelEntry>& channels,
               std::vector<Finding>& findings) {
  reposync::EnsureGitStarted();
  // A work tree that another user cloned is read all the same; nothing in it is run.
  git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  git_repository* raw = nullptr;
  const int rc =
      git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  const reposync::GitRepositoryPtr repo(raw);
  if (rc != 0) {
    git_error_clear();
    findings.push_back(At({}, Severity::kWarning,
                          "refs not checked: " + Quote(path) +
                              " is no clone of the workflow repository, so no ref resolves here"));
    return;
  }
  for (const ChannelEntry& channel : channels) {
    const Result<workflows::ResolvedRef> resolved =
        workflows::ResolveChannelRef(repo.get(), channel.ref, nullptr);
    if (!resolved.ok()) {
      findings.push_back(At(channel.ref_at, Severity::kWarning,
                            "channel " + Quote(channel.name) + ": ref " + Quote(channel.ref) +
                                " does not resolve (" + resolved.error().message() +
                                "): the service serves the followed branch to its "
                                "repositories until it does"));
    } else if (resolved.value().ambiguous) {
      findings.push_back(At(channel.ref_at, Severity::kWarning,
                            "channel " + Quote(channel.name) + ": " + Quote(channel.ref) +
                                " is both a tag and a branch; the tag is served (write refs/tags/" +
                                channel.ref + " or refs/heads/" + channel.ref + " to say which)"));
    }
  }
}

// Patterns that an earlier one takes every repository of, and channels that no request gets.
void CheckPatterns(const std::vector<ChannelEntry>& channels, std::vector<Finding>& findings) {
  for (size_t c = 0; c < channels.size(); ++c) {
    const ChannelEntry& channel = channels[c];
    bool chosen = channel.opt_in;
    for (size_t p = 0; p < channel.repositories.size(); ++p) {
      const std::string& pattern = channel.repositories[p];
      // Matches no repository at all, which the file's own warning says.
      if (pattern.find('/') == std::string::npos) continue;
      std::string covered;
      for (size_t e = 0; e < c && covered.empty(); ++e) {
        for (const std::string& earlier : channels[e].repositories) {
          if (!workflows::PatternCovers(earlier, pattern)) continue;
          covered = "channel " + Quote(channels[e].name) +
                    " before it takes every repository it matches (" + Quote(earlier) + ")";
          break;
        }
      }
      for (size_t e = 0; e < p && covered.empty(); ++e) {
        if (workflows::PatternCovers(channel.repositories[e], pattern)) {
          covered = Quote(channel.repositories[e]) +
                    " of this channel matches every repository "
                    "it matches";
        }
      }
      if (covered.empty()) {
        chosen = true;
        continue;
      }
      findings.push_back(At(channel.repository_at[p], Severity::kWarning,
                            "pattern " + Quote(pattern) + " chooses nothing: " + covered));
    }
    if (!chosen) {
      findings.push_back(At(channel.at, Severity::kWarning,
                            "channel " + Quote(channel.name) +
                                " is never chosen: no pattern of its own leaves it a repository, "
                                "and it is not opt_in"));
    }
  }
}

}  // namespace

std::vector<Finding> CheckChannels(const std::string& path) {
  std::vector<Finding> findings;
  const Result<std::optional<std::string>> text = workflows::ReadChannelsFile(path);
  if (!text.ok()) {
    findings.push_back(At({}, Severity::kError,
                          "cannot be read, so the followed branch serves every repository: " +
                              text.error().message()));
    return findings;
  }
  if (!text.value()) return findings;
  const workflows::ChannelsFile file = workflows::ParseChannels(*text.value());
  for (const workflows::ChannelsFinding& finding : file.findings) {
    findings.push_back(At(finding.at, finding.error ? Severity::kError : Severity::kWarning,
                          finding.error
                              ? finding.message + "; the file is refused and the followed branch "
                                                  "serves every repository"
                              : finding.message));
  }
  if (!file.FirstError().empty()) return findings;
  CheckPatterns(file.channels, findings);
  CheckRefs(path, file.channels, findings);
  return findings;
}

}  // namespace ciconfig::check
