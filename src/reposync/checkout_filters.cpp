#include "reposync/checkout_filters.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

using GitConfigPtr = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;
using GitIndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;

constexpr std::string_view kAttributesFile = ".gitattributes";

// Absent means "certainly not there"; a file that cannot be looked at may be there.
bool MayExist(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// libgit2 looks for `name` in each directory of the search path of `level`, a list
// separated by ':'.
Result<bool> SearchPathHolds(git_config_level_t level, std::string_view name) {
  git_buf buf = GIT_BUF_INIT;
  int rc = git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf);
  if (rc < 0) return LastGitError(rc);
  const std::string list(buf.ptr ? buf.ptr : "", buf.size);
  git_buf_dispose(&buf);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(start, end - start);
    if (!dir.empty() && MayExist(dir + "/" + std::string(name))) return true;
    start = end + 1;
  }
  return false;
}

// Asks the configuration that libgit2 itself reads: the repository's, the global, XDG and
// system files together.
Result<bool> ConfigurationMayConvert(git_repository* repo) {
  git_config* raw = nullptr;
  int rc = git_repository_config_snapshot(&raw, repo);
  GitConfigPtr config(raw);
  if (rc < 0) return LastGitError(rc);
  int autocrlf = 0;
  rc = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
  if (rc != GIT_ENOTFOUND && (rc < 0 || autocrlf)) {  // true, "input" or unreadable
    git_error_clear();
    return true;
  }
  git_config_entry* entry = nullptr;
  rc = git_config_get_entry(&entry, config.get(), "core.attributesfile");
  git_config_entry_free(entry);
  git_error_clear();
  return rc != GIT_ENOTFOUND;
}

// True when the work tree holds anything besides the repository itself.
bool WorktreeMayHoldFiles(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return true;
  DIR* dir = opendir(workdir);
  if (!dir) return true;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != ".git") {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

Result<bool> IndexMayHoldFiles(git_repository* repo) {
  git_index* raw = nullptr;
  int rc = git_repository_index(&raw, repo);
  GitIndexPtr index(raw);
  if (rc < 0) return LastGitError(rc);
  rc = git_index_read(index.get(), 0);
  if (rc < 0) return LastGitError(rc);
  return git_index_entrycount(index.get()) != 0;
}

// Names are compared without regard to case, which covers repositories whose configuration
// says the file system ignores it.
int StopAtAttributesFile(const char*, const git_tree_entry* entry, void* payload) {
  if (strcasecmp(git_tree_entry_name(entry), kAttributesFile.data()) != 0) return 0;
  *static_cast<bool*>(payload) = true;
  return -1;
}

Result<bool> TreeHoldsAttributesFile(const git_tree* tree) {
  bool found = false;
  int rc = git_tree_walk(tree, GIT_TREEWALK_PRE, &StopAtAttributesFile, &found);
  if (found) return true;
  if (rc < 0) return LastGitError(rc);
  return false;
}

}  // namespace

Result<bool> ContentFiltersMayApply(git_repository* repo, const git_tree* target) {
  Result<bool> converts = ConfigurationMayConvert(repo);
  if (!converts.ok() || converts.value()) return converts;

  Result<std::string> info_dir = RepositoryDirectory(repo, GIT_REPOSITORY_ITEM_INFO);
  if (!info_dir.ok()) return info_dir.error();
  if (MayExist(info_dir.value() + "attributes")) return true;

  for (const auto& [level, name] : {std::pair{GIT_CONFIG_LEVEL_XDG, "attributes"},
                                    std::pair{GIT_CONFIG_LEVEL_SYSTEM, "gitattributes"}}) {
    Result<bool> held = SearchPathHolds(level, name);
    if (!held.ok() || held.value()) return held;
  }

  if (WorktreeMayHoldFiles(repo)) return true;
  Result<bool> indexed = IndexMayHoldFiles(repo);
  if (!indexed.ok() || indexed.value()) return indexed;
  return TreeHoldsAttributesFile(target);
}

}  // namespace ciconfig::reposync
