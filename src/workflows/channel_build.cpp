#include "workflows/channel_build.h"

#include <limits.h>
#include <stdlib.h>

#include <map>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/quote.h"
#include "reposync/git_support.h"
#include "workflows/commit_tree.h"

namespace ciconfig::workflows {
namespace {

constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kTags = "refs/tags/";
constexpr std::string_view kRemoteBranches = "refs/remotes/origin/";

using GitObjectPtr = std::unique_ptr<git_object, reposync::GitDeleter<git_object, git_object_free>>;

bool IsFullCommitId(std::string_view ref) {
  if (ref.size() != GIT_OID_HEXSZ) return false;
  for (const char c : ref) {
    if (ascii::HexValue(c) < 0) return false;
  }
  return true;
}

std::string Hex(const git_oid& oid) {
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &oid);
  return hex;
}

// The commit that the reference `name` of `repo` leads to; nullopt when there is no such
// reference (or `name` is none a reference may have).
Result<std::optional<git_oid>> PeelReference(git_repository* repo, const std::string& name,
                                             std::string_view shown) {
  int valid = 0;
  if (git_reference_name_is_valid(&valid, name.c_str()) != 0 || !valid) {
    git_error_clear();
    return std::optional<git_oid>();
  }
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, name.c_str());
  const reposync::GitReferencePtr reference(raw);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return std::optional<git_oid>();
  }
  git_object* peeled = nullptr;
  if (rc == 0) rc = git_reference_peel(&peeled, reference.get(), GIT_OBJECT_COMMIT);
  const GitObjectPtr commit(peeled);
  if (rc != 0) {
    Error error = reposync::LastGitError(rc).WithPrefix(std::string(shown) + " names no commit: ");
    git_error_clear();
    return error;
  }
  return std::optional<git_oid>(*git_object_id(commit.get()));
}

bool Listed(const ListedRefs* listed, const std::string& name) {
  return listed == nullptr || listed->contains(name);
}

Result<std::optional<git_oid>> Branch(git_repository* repo, std::string_view name,
                                      const ListedRefs* listed) {
  if (name == "HEAD" || !Listed(listed, std::string(kHeads) + std::string(name))) {
    return std::optional<git_oid>();
  }
  return PeelReference(repo, std::string(kRemoteBranches) + std::string(name),
                       "branch " + Quote(name));
}

Result<std::optional<git_oid>> Tag(git_repository* repo, std::string_view name,
                                   const ListedRefs* listed) {
  const std::string full = std::string(kTags) + std::string(name);
  if (!Listed(listed, full)) return std::optional<git_oid>();
  return PeelReference(repo, full, "tag " + Quote(name));
}

std::string NowhereText(const ListedRefs* listed) {
  return listed != nullptr ? " on the remote" : " in the clone";
}

const ServedChannel* Named(const ChannelSet* set, std::string_view name) {
  if (set == nullptr) return nullptr;
  for (const ServedChannel& channel : set->channels()) {
    if (channel.entry.name == name) return &channel;
  }
  return nullptr;
}

std::shared_ptr<const ChannelMatcher> MatcherOf(const std::vector<ChannelEntry>& channels) {
  std::vector<std::vector<std::string>> patterns;
  patterns.reserve(channels.size());
  for (const ChannelEntry& channel : channels) patterns.push_back(channel.repositories);
  return std::make_shared<const ChannelMatcher>(std::move(patterns));
}

}  // namespace

Result<ResolvedRef> ResolveChannelRef(git_repository* repo, std::string_view ref,
                                      const ListedRefs* listed) {
  ResolvedRef resolved;
  if (ref.starts_with(kHeads)) {
    const std::string_view name = ref.substr(kHeads.size());
    auto branch = Branch(repo, name, listed);
    if (!branch.ok()) return branch.error();
    if (!branch.value()) return Error("no branch " + Quote(name) + NowhereText(listed));
    resolved.commit = *branch.value();
    resolved.kind = "branch";
    return resolved;
  }
  if (ref.starts_with(kTags)) {
    const std::string_view name = ref.substr(kTags.size());
    auto tag = Tag(repo, name, listed);
    if (!tag.ok()) return tag.error();
    if (!tag.value()) return Error("no tag " + Quote(name) + NowhereText(listed));
    resolved.commit = *tag.value();
    resolved.kind = "tag";
    return resolved;
  }
  if (IsFullCommitId(ref)) {
    git_oid id;
    git_commit* raw = nullptr;
    int rc = git_oid_fromstrn(&id, ref.data(), ref.size());
    if (rc == 0) rc = git_commit_lookup(&raw, repo, &id);
    const reposync::GitCommitPtr commit(raw);
    if (rc != 0) {
      git_error_clear();
      return Error("commit " + ascii::ToLower(ref) + " is not in the clone");
    }
    resolved.commit = id;
    resolved.kind = "commit";
    return resolved;
  }
  auto tag = Tag(repo, ref, listed);
  if (!tag.ok()) return tag.error();
  auto branch = Branch(repo, ref, listed);
  if (tag.value()) {
    resolved.commit = *tag.value();
    resolved.kind = "tag";
    resolved.ambiguous = branch.ok() && branch.value().has_value();
    return resolved;
  }
  if (!branch.ok()) return branch.error();
  if (!branch.value()) return Error("no branch or tag " + Quote(ref) + NowhereText(listed));
  resolved.commit = *branch.value();
  resolved.kind = "branch";
  return resolved;
}

std::shared_ptr<const ChannelSet> BuildChannels(ChannelsInput input, const ChannelSet* previous,
                                                const ChannelSource& source,
                                                const std::shared_ptr<ContentStore>& store,
                                                int64_t cache_version,
                                                const cilogger::Logger& log) {
  if (!input.present) return nullptr;
  std::string file_error;
  ChannelsFile file;
  if (input.read_error) {
    file_error = input.read_error.message();
  } else {
    file = ParseChannels(input.text);
    file_error = file.FirstError();
  }
  if (!file_error.empty()) {
    return std::make_shared<const ChannelSet>(std::move(input), std::vector<ServedChannel>{},
                                              std::move(file_error), nullptr);
  }
  // The names the matcher remembers stay good while the patterns are the same.
  std::shared_ptr<const ChannelMatcher> matcher =
      previous != nullptr && previous->matcher() && previous->input().text == input.text
          ? previous->matcher()
          : MatcherOf(file.channels);

  // The trees in service, by commit, for the channels that are still at one.
  std::map<std::string, std::shared_ptr<const WorkflowSnapshot>> trees;
  if (previous != nullptr) {
    for (const ServedChannel& channel : previous->channels()) {
      if (channel.state == ChannelState::kServing) trees.emplace(channel.commit, channel.snapshot);
    }
  }

  reposync::EnsureGitStarted();
  git_repository* raw = nullptr;
  const int rc = git_repository_open_ext(&raw, source.data_dir.c_str(),
                                         GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  const reposync::GitRepositoryPtr repo(raw);
  Error unopened;
  if (rc != 0) {
    unopened = reposync::LastGitError(rc).WithPrefix("cannot open the clone: ");
    git_error_clear();
  }
  CommitTreeOptions options;
  if (char real[PATH_MAX]; realpath(source.data_dir.c_str(), real) != nullptr) {
    options.work_tree_path = real;
  }

  std::vector<ServedChannel> channels;
  channels.reserve(file.channels.size());
  for (ChannelEntry& entry : file.channels) {
    ServedChannel channel;
    channel.entry = std::move(entry);
    Result<ResolvedRef> resolved =
        unopened ? Result<ResolvedRef>(unopened)
                 : ResolveChannelRef(repo.get(), channel.entry.ref, source.listed);
    if (!resolved.ok()) {
      channel.state = ChannelState::kUnresolved;
      channel.error = resolved.error();
      channels.push_back(std::move(channel));
      continue;
    }
    channel.commit = Hex(resolved.value().commit);
    if (const auto found = trees.find(channel.commit); found != trees.end()) {
      channel.snapshot = found->second;
      channels.push_back(std::move(channel));
      continue;
    }
    auto read = ReadCommitWorkflows(repo.get(), resolved.value().commit, options,
                                    log.With("channel", channel.entry.name), store);
    if (!read.ok()) {
      channel.state = ChannelState::kUnreadable;
      channel.error = read.error();
      // A tree that cannot be read leaves the channel where it was, as a failed scan leaves
      // the followed branch.
      if (const ServedChannel* before = Named(previous, channel.entry.name)) {
        channel.snapshot = before->snapshot;
      }
      channels.push_back(std::move(channel));
      continue;
    }
    std::unique_ptr<WorkflowSnapshot> snapshot = std::move(read).value();
    snapshot->SetOrigin(snapshot->revision(), cache_version);
    channel.snapshot = std::move(snapshot);
    trees.emplace(channel.commit, channel.snapshot);
    channels.push_back(std::move(channel));
  }
  return std::make_shared<const ChannelSet>(std::move(input), std::move(channels), "",
                                            std::move(matcher));
}

void LogChannels(const ChannelSet* now, const ChannelSet* before, bool file_records,
                 const cilogger::Logger& log) {
  if (now == nullptr) return;
  if (file_records && !now->file_error().empty()) {
    log.Error("failed to read channels, the followed branch serves every repository", "error",
              now->file_error());
  }
  if (file_records && !now->input().read_error) {
    for (const ChannelsFinding& finding : ParseChannels(now->input().text).findings) {
      if (finding.error) continue;
      log.Warn("channels file warning", "warning",
               std::string(kChannelsFile) + ":" + std::to_string(finding.at.line) + ":" +
                   std::to_string(finding.at.column) + ": " + finding.message);
    }
  }
  for (const ServedChannel& channel : now->channels()) {
    const std::string& name = channel.entry.name;
    switch (channel.state) {
      case ChannelState::kServing: {
        const ServedChannel* was = Named(before, name);
        if (was != nullptr && was->snapshot == channel.snapshot) break;
        log.Info("serving channel", "channel", name, "ref", channel.entry.ref, "revision",
                 channel.snapshot->revision().commit, "cache_version",
                 channel.snapshot->cache_version(), "workflows", channel.snapshot->file_count());
        break;
      }
      case ChannelState::kUnresolved:
        log.Warn("channel ref does not resolve, the followed branch serves its repositories",
                 "channel", name, "ref", channel.entry.ref, "error", channel.error);
        break;
      case ChannelState::kUnreadable:
        if (channel.snapshot) {
          log.Warn("failed to read channel workflows, the channel keeps its workflows", "channel",
                   name, "ref", channel.entry.ref, "revision", channel.commit, "error",
                   channel.error, "serving_revision", channel.snapshot->revision().commit);
        } else {
          log.Warn("failed to read channel workflows, the followed branch serves its repositories",
                   "channel", name, "ref", channel.entry.ref, "revision", channel.commit, "error",
                   channel.error);
        }
        break;
    }
  }
}

bool SameService(const ChannelSet& a, const ChannelSet& b) {
  if (a.channels().size() != b.channels().size() || a.file_error() != b.file_error()) {
    return false;
  }
  for (size_t c = 0; c < a.channels().size(); ++c) {
    const ServedChannel& x = a.channels()[c];
    const ServedChannel& y = b.channels()[c];
    if (x.entry.name != y.entry.name || x.state != y.state || x.snapshot != y.snapshot ||
        x.commit != y.commit || x.error.message() != y.error.message()) {
      return false;
    }
  }
  return true;
}

}  // namespace ciconfig::workflows
