#include "reposync/origin_remote.h"

#include <memory>
#include <string_view>

namespace ciconfig::reposync {
namespace {

using GitConfigPtr = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;
using GitConfigIteratorPtr =
    std::unique_ptr<git_config_iterator, GitDeleter<git_config_iterator, git_config_iterator_free>>;
using GitRefspecPtr = std::unique_ptr<git_refspec, GitDeleter<git_refspec, git_refspec_free>>;

constexpr std::string_view kUrlSection = "url.";
constexpr std::string_view kInsteadOfKey = ".insteadof";

int CollectValue(const git_config_entry* entry, void* payload) {
  static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value);
  return 0;
}

}  // namespace

std::string ApplyInsteadOf(git_config* config, const std::string& url) {
  git_config_iterator* raw = nullptr;
  if (git_config_iterator_new(&raw, config) < 0) {
    git_error_clear();
    return url;
  }
  GitConfigIteratorPtr iterator(raw);
  std::string base;
  size_t matched = 0;
  git_config_entry* entry = nullptr;
  // Section and key names come lower-cased; the <base> subsection keeps its case.
  while (git_config_next(&entry, iterator.get()) == 0) {
    const std::string_view name = entry->name;
    const std::string_view prefix = entry->value ? entry->value : "";
    if (name.size() <= kUrlSection.size() + kInsteadOfKey.size() ||
        name.substr(0, kUrlSection.size()) != kUrlSection ||
        name.substr(name.size() - kInsteadOfKey.size()) != kInsteadOfKey) {
      continue;
    }
    if (prefix.size() > matched && std::string_view(url).substr(0, prefix.size()) == prefix) {
      matched = prefix.size();
      base =
          name.substr(kUrlSection.size(), name.size() - kUrlSection.size() - kInsteadOfKey.size());
    }
  }
  git_error_clear();
  return matched == 0 ? url : base + url.substr(matched);
}

Error AddOriginSettings(git_repository* repo, const std::string& url) {
  git_config* raw_config = nullptr;
  int rc = git_repository_config(&raw_config, repo);
  GitConfigPtr config(raw_config);
  if (rc < 0) return LastGitError(rc);
  git_config_entry* existing = nullptr;
  rc = git_config_get_entry(&existing, config.get(), "remote.origin.url");
  git_config_entry_free(existing);
  if (rc == 0) return Error("remote 'origin' already exists");
  if (rc != GIT_ENOTFOUND) return LastGitError(rc);
  git_error_clear();
  rc = git_config_set_string(config.get(), "remote.origin.url", url.c_str());
  if (rc == 0) {
    rc = git_config_set_string(config.get(), "remote.origin.fetch",
                               "+refs/heads/*:refs/remotes/origin/*");
  }
  if (rc < 0) return LastGitError(rc);
  return Error();
}

Result<OriginRemote> OpenOrigin(git_repository* repo) {
  git_config* raw_config = nullptr;
  int rc = git_repository_config_snapshot(&raw_config, repo);
  GitConfigPtr config(raw_config);
  if (rc < 0) return LastGitError(rc);

  OriginRemote origin;
  git_config_entry* entry = nullptr;
  rc = git_config_get_entry(&entry, config.get(), "remote.origin.url");
  if (rc == GIT_ENOTFOUND) return Error(Error::Code::kPullLocal, "remote not found");
  if (rc < 0) return LastGitError(rc);
  origin.url = entry->value ? entry->value : "";
  git_config_entry_free(entry);
  if (origin.url.empty()) return Error(Error::Code::kPullLocal, "remote not found");

  rc = git_config_get_multivar_foreach(config.get(), "remote.origin.fetch", nullptr, CollectValue,
                                       &origin.refspecs);
  if (rc < 0 && rc != GIT_ENOTFOUND) return LastGitError(rc);
  for (const std::string& text : origin.refspecs) {
    git_refspec* raw_refspec = nullptr;
    rc = git_refspec_parse(&raw_refspec, text.c_str(), /*is_fetch=*/1);
    GitRefspecPtr parsed(raw_refspec);
    if (rc < 0) return LastGitError(rc);
  }

  git_buf buf = GIT_BUF_INIT;
  if (git_config_get_string_buf(&buf, config.get(), "remote.origin.tagopt") == 0) {
    const std::string_view tagopt(buf.ptr, buf.size);
    if (tagopt == "--no-tags") origin.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
    if (tagopt == "--tags") origin.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  }
  git_buf_dispose(&buf);
  git_error_clear();

  origin.url = ApplyInsteadOf(config.get(), origin.url);
  git_remote_create_options options;
  git_remote_create_options_init(&options, GIT_REMOTE_CREATE_OPTIONS_VERSION);
  options.repository = repo;
  options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  git_remote* raw_remote = nullptr;
  rc = git_remote_create_with_opts(&raw_remote, origin.url.c_str(), &options);
  origin.remote.reset(raw_remote);
  if (rc < 0) return LastGitError(rc);
  return origin;
}

}  // namespace ciconfig::reposync
