#include "workflows/commit_tree.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "common/path.h"
#include "reposync/git_support.h"
#include "workflows/beneath.h"
#include "workflows/cache.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {

using TreeHandle = std::shared_ptr<const git_tree>;

struct CommitTree::State {
  git_repository* repo = nullptr;
  std::unique_ptr<git_odb, reposync::GitDeleter<git_odb, git_odb_free>> odb;
  git_oid commit{};
  Revision revision;
  TreeHandle root;
  CommitTreeOptions options;
  // Whether the repository's settings or attribute files outside the tree could make a
  // checkout pass a file through a filter. Without them, only a file below a directory with a
  // .gitattributes can be filtered; every other blob is read as it is, which is what every
  // filter would hand back, without the cost of looking its attributes up.
  bool settings_may_filter = false;
};

namespace {

using State = CommitTree::State;

TreeHandle Share(git_tree* tree) {
  return TreeHandle(tree, [](const git_tree* t) { git_tree_free(const_cast<git_tree*>(t)); });
}

// A libgit2 failure while reading `display`: the clone's objects are damaged or incomplete (a
// shallow or partial clone), which says nothing about the tree itself.
Error ObjectError(int rc, std::string_view operation, std::string_view display) {
  std::string message = std::string(operation) + " " + std::string(display) + ": " +
                        reposync::LastGitError(rc).message();
  git_error_clear();
  if (rc == GIT_ENOTFOUND) {
    message += " (not in the clone: a shallow or partial clone leaves objects out)";
  }
  return Error(std::move(message));
}

// The names of `path` in order, without empty and "." elements.
std::deque<std::string> Names(std::string_view path) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

bool IsDirectoryMode(git_filemode_t mode) {
  // A checkout leaves an empty directory where a submodule is.
  return mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_COMMIT;
}

bool IsFileMode(git_filemode_t mode) {
  return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// The tree of the entry `entry` (a directory), or null for a submodule's empty directory.
Result<TreeHandle> EnterTree(const State& state, const git_tree_entry& entry,
                             std::string_view display) {
  if (git_tree_entry_filemode(&entry) == GIT_FILEMODE_COMMIT) return TreeHandle();
  git_tree* tree = nullptr;
  if (const int rc = git_tree_lookup(&tree, state.repo, git_tree_entry_id(&entry)); rc != 0) {
    return ObjectError(rc, "open", display);
  }
  return Share(tree);
}

// The target of the link blob `id`; a target longer than a path may be is refused as the
// system refuses to make such a link.
Result<std::string> LinkTarget(const State& state, const git_oid& id, std::string_view display) {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (const int rc = git_odb_read_header(&size, &type, state.odb.get(), &id); rc != 0) {
    return ObjectError(rc, "open", display);
  }
  if (size >= PATH_MAX) return WorkTreeError("open", display, ENAMETOOLONG);
  git_blob* blob = nullptr;
  if (const int rc = git_blob_lookup(&blob, state.repo, &id); rc != 0) {
    return ObjectError(rc, "open", display);
  }
  std::string target(static_cast<const char*>(git_blob_rawcontent(blob)),
                     static_cast<size_t>(git_blob_rawsize(blob)));
  git_blob_free(blob);
  return target;
}

// The names that follow the work tree's canonical path in the absolute link target `target`,
// or nullopt when the target does not lie below it (only a literal spelling counts).
std::optional<std::deque<std::string>> BelowWorkTree(const std::string& target,
                                                     const std::string& work_tree_path) {
  if (work_tree_path.empty()) return std::nullopt;
  std::deque<std::string> names = Names(target);
  for (const std::string& expected : Names(work_tree_path)) {
    if (names.empty() || names.front() != expected) return std::nullopt;
    names.pop_front();
  }
  return names;
}

bool HoldsAttributes(const git_tree* tree) {
  return tree != nullptr && git_tree_entry_byname(tree, ".gitattributes") != nullptr;
}

// Where a path of the tree leads: a directory (its tree, null for a submodule) or a file (its
// blob), the path without links that a checkout writes it to, whose attributes pick the
// filters of the files there, and whether a directory on that path holds a .gitattributes.
struct Resolved {
  bool directory = false;
  TreeHandle tree;
  git_oid blob{};
  std::string path;
  bool attributes = false;
};

// Resolves `relative` (names from the top of the tree) one name at a time, as OpenBeneath does
// on disk: a link is replaced by its target, ".." leaves the directory entered last and never
// the top, an absolute target must spell out the work tree's path, the clone's .git is never
// entered, and more than kMaxLinksInPath links fail as a loop. `display` names the path in
// errors.
Result<Resolved> Resolve(const State& state, std::string_view relative, std::string_view display) {
  struct Level {
    TreeHandle tree;  // null inside a submodule's empty directory
    std::string name;
  };
  std::vector<Level> entered;
  std::deque<std::string> pending = Names(relative);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (entered.empty()) return LinkLeavesWorkTree(display);
      entered.pop_back();
      continue;
    }
    // The clone's own .git is there on disk, whatever the commit holds: nothing in it is read,
    // but a path may pass through it and climb out again.
    if (!entered.empty() && entered[0].name == kGitDirectory) {
      return LinkEntersGitDirectory(display);
    }
    if (entered.empty() && name == kGitDirectory) {
      if (pending.empty()) return LinkEntersGitDirectory(display);
      entered.push_back(Level{TreeHandle(), name});
      continue;
    }
    const git_tree* current = entered.empty() ? state.root.get() : entered.back().tree.get();
    const git_tree_entry* entry =
        current == nullptr ? nullptr : git_tree_entry_byname(current, name.c_str());
    if (entry == nullptr) return WorkTreeError("open", display, ENOENT);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_LINK) {
      if (++links > kMaxLinksInPath) return WorkTreeError("open", display, ELOOP);
      Result<std::string> target = LinkTarget(state, *git_tree_entry_id(entry), display);
      if (!target.ok()) return target.error();
      if (target.value().empty()) return WorkTreeError("open", display, ENOENT);
      std::deque<std::string> resolved;
      if (target.value().front() == '/') {
        std::optional<std::deque<std::string>> below =
            BelowWorkTree(target.value(), state.options.work_tree_path);
        if (!below) return LinkLeavesWorkTree(display);
        entered.clear();
        resolved = std::move(*below);
      } else {
        resolved = Names(target.value());
      }
      pending.insert(pending.begin(), resolved.begin(), resolved.end());
      continue;
    }
    if (pending.empty() && IsFileMode(mode)) {
      Resolved file;
      file.blob = *git_tree_entry_id(entry);
      file.attributes = HoldsAttributes(state.root.get());
      for (const Level& level : entered) {
        file.path += level.name + "/";
        file.attributes = file.attributes || HoldsAttributes(level.tree.get());
      }
      file.path += name;
      return file;
    }
    if (!IsDirectoryMode(mode)) return WorkTreeError("open", display, ENOTDIR);
    Result<TreeHandle> tree = EnterTree(state, *entry, display);
    if (!tree.ok()) return tree.error();
    entered.push_back(Level{std::move(tree).value(), name});
  }
  // The path ended in a directory: the top itself, or one entered last.
  Resolved directory;
  directory.directory = true;
  directory.tree = entered.empty() ? state.root : entered.back().tree;
  directory.attributes = HoldsAttributes(state.root.get());
  for (const Level& level : entered) {
    if (!directory.path.empty()) directory.path += '/';
    directory.path += level.name;
    directory.attributes = directory.attributes || HoldsAttributes(level.tree.get());
  }
  return directory;
}

// The text a checkout writes for the blob `id` at `path`: the blob, through the filters that
// the attributes of `path` ask for (`attributes`: a directory on the path holds a
// .gitattributes). At most kMaxWorkflowSize bytes, as on disk.
Result<std::string> ReadBlob(const State& state, const git_oid& id, const std::string& path,
                             bool attributes, std::string_view display) {
  size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (const int rc = git_odb_read_header(&size, &type, state.odb.get(), &id); rc != 0) {
    return ObjectError(rc, "read", display);
  }
  if (size > kMaxWorkflowSize) return WorkflowTooLarge(display);
  git_blob* blob = nullptr;
  if (const int rc = git_blob_lookup(&blob, state.repo, &id); rc != 0) {
    return ObjectError(rc, "read", display);
  }
  const std::unique_ptr<git_blob, reposync::GitDeleter<git_blob, git_blob_free>> owned(blob);
  if (!state.settings_may_filter && !attributes) {
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                       static_cast<size_t>(git_blob_rawsize(blob)));
  }
  // Initialised by the library: its initialiser macro leaves a field of the structure out.
  git_blob_filter_options options;
  git_blob_filter_options_init(&options, GIT_BLOB_FILTER_OPTIONS_VERSION);
  options.flags |= GIT_BLOB_FILTER_ATTRIBUTES_FROM_COMMIT;
  git_oid_cpy(&options.attr_commit_id, &state.commit);
  git_buf filtered = GIT_BUF_INIT;
  if (const int rc = git_blob_filter(&filtered, blob, path.c_str(), &options); rc != 0) {
    git_buf_dispose(&filtered);
    return ObjectError(rc, "read", display);
  }
  std::string text(filtered.ptr == nullptr ? "" : filtered.ptr, filtered.size);
  git_buf_dispose(&filtered);
  if (text.size() > kMaxWorkflowSize) return WorkflowTooLarge(display);
  return text;
}

// Whether `name` may be found in a directory of the search path of `level` (a list separated
// by ':'), where libgit2 looks for attribute files beyond the tree's own.
bool SearchPathMayHold(git_config_level_t level, const std::string& name) {
  git_buf buf = GIT_BUF_INIT;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) < 0) {
    git_error_clear();
    return true;
  }
  const std::string list(buf.ptr == nullptr ? "" : buf.ptr, buf.size);
  git_buf_dispose(&buf);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(start, end - start);
    struct stat info;
    if (!dir.empty() && (stat((dir + "/" + name).c_str(), &info) == 0 || errno != ENOENT)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// False only when nothing but a .gitattributes of the tree can ask for a filter: no
// end-of-line conversion set in the configuration, no attributes file named there, in the
// repository or where libgit2 looks for the user's and the system's. Any doubt counts as "may".
bool SettingsMayFilter(git_repository* repo) {
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo) != 0) {
    git_error_clear();
    return true;
  }
  int autocrlf = 0;
  const int autocrlf_rc = git_config_get_bool(&autocrlf, config, "core.autocrlf");
  git_config_entry* attributes_file = nullptr;
  const int attributes_rc = git_config_get_entry(&attributes_file, config, "core.attributesfile");
  git_config_entry_free(attributes_file);
  git_config_free(config);
  git_error_clear();
  // An unreadable value, "true" or "input" all convert.
  if (autocrlf_rc != GIT_ENOTFOUND && (autocrlf_rc < 0 || autocrlf)) return true;
  if (attributes_rc != GIT_ENOTFOUND) return true;
  git_buf info = GIT_BUF_INIT;
  if (git_repository_item_path(&info, repo, GIT_REPOSITORY_ITEM_INFO) != 0) {
    git_error_clear();
    return true;
  }
  const std::string info_attributes = std::string(info.ptr, info.size) + "attributes";
  git_buf_dispose(&info);
  struct stat st;
  if (stat(info_attributes.c_str(), &st) == 0 || errno != ENOENT) return true;
  return SearchPathMayHold(GIT_CONFIG_LEVEL_XDG, "attributes") ||
         SearchPathMayHold(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes");
}

// A directory of the commit's tree: `tree` (null for a submodule's empty directory) at the
// names `relative` from the top as spelled (links resolved again on every read, as on disk)
// and at `checked_out` without links, spelled `path` in errors; `attributes` when it or a
// directory above it holds a .gitattributes.
class CommitDirectory final : public WalkableDirectory {
 public:
  CommitDirectory(std::shared_ptr<const State> state, TreeHandle tree, std::string path,
                  std::string relative, std::string checked_out, bool attributes)
      : state_(std::move(state)),
        tree_(std::move(tree)),
        path_(std::move(path)),
        relative_(std::move(relative)),
        checked_out_(std::move(checked_out)),
        attributes_(attributes) {}

  Result<std::vector<DirEntry>> List() const override {
    std::vector<DirEntry> entries;
    if (tree_ == nullptr) return entries;
    const size_t count = git_tree_entrycount(tree_.get());
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree_.get(), i);
      DirEntry described{.name = git_tree_entry_name(entry)};
      if (described.name == kGitDirectory) continue;
      const git_filemode_t mode = git_tree_entry_filemode(entry);
      described.is_directory = IsDirectoryMode(mode);
      described.is_link = mode == GIT_FILEMODE_LINK;
      if (described.is_link) {
        const std::string relative = relative_ + "/" + described.name;
        Result<Resolved> target = Resolve(*state_, relative, relative);
        described.links_to_directory = target.ok() && target.value().directory;
      }
      entries.push_back(std::move(described));
    }
    // A tree orders a directory as if its name ended in "/"; a listing orders bytes.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::unique_ptr<WalkableDirectory>> Subdirectory(const std::string& name) const override {
    std::string path = path_ + "/" + name;
    const git_tree_entry* entry = Entry(name);
    if (entry == nullptr) return WorkTreeError("open", path, ENOENT);
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_LINK) return WorkTreeError("open", path, ELOOP);
    if (!IsDirectoryMode(mode)) return WorkTreeError("open", path, ENOTDIR);
    Result<TreeHandle> tree = EnterTree(*state_, *entry, path);
    if (!tree.ok()) return tree.error();
    const bool attributes = attributes_ || HoldsAttributes(tree.value().get());
    return std::unique_ptr<WalkableDirectory>(std::make_unique<CommitDirectory>(
        state_, std::move(tree).value(), std::move(path), relative_ + "/" + name,
        checked_out_ + "/" + name, attributes));
  }

  Result<std::string> ReadFile(std::string_view relative) const override {
    const bool plain_name =
        relative.find('/') == std::string_view::npos && relative != "." && relative != "..";
    const std::string path =
        plain_name ? path_ + "/" + std::string(relative) : path::Join({path_, relative});
    if (plain_name) {
      // An entry of this very directory that is no link needs no resolution.
      const git_tree_entry* entry = Entry(std::string(relative));
      if (entry == nullptr) return WorkTreeError("open", path, ENOENT);
      const git_filemode_t mode = git_tree_entry_filemode(entry);
      if (IsFileMode(mode)) {
        return ReadBlob(*state_, *git_tree_entry_id(entry),
                        checked_out_ + "/" + std::string(relative), attributes_, path);
      }
      if (IsDirectoryMode(mode)) return WorkTreeError("read", path, EISDIR);
    }
    Result<Resolved> target = Resolve(*state_, relative_ + "/" + std::string(relative), path);
    if (!target.ok()) return target.error();
    if (target.value().directory) return WorkTreeError("read", path, EISDIR);
    return ReadBlob(*state_, target.value().blob, target.value().path, target.value().attributes,
                    path);
  }

  std::optional<BlobId> StoredBlob(const std::string& name) const override {
    if (state_->settings_may_filter) return std::nullopt;
    const git_tree_entry* entry = Entry(name);
    if (entry == nullptr) return std::nullopt;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (IsFileMode(mode)) {
      if (attributes_) return std::nullopt;
      return IdOf(*git_tree_entry_id(entry));
    }
    if (mode != GIT_FILEMODE_LINK) return std::nullopt;
    // A link's target is read as the blob it leads to, when nothing on its way can filter it.
    Result<Resolved> target = Resolve(*state_, relative_ + "/" + name, path_ + "/" + name);
    git_error_clear();
    if (!target.ok() || target.value().directory || target.value().attributes) return std::nullopt;
    return IdOf(target.value().blob);
  }

 private:
  static BlobId IdOf(const git_oid& oid) {
    BlobId id;
    static_assert(sizeof(id.bytes) == GIT_OID_RAWSZ);
    std::copy(std::begin(oid.id), std::end(oid.id), id.bytes.begin());
    return id;
  }

  const git_tree_entry* Entry(const std::string& name) const {
    if (tree_ == nullptr || name == kGitDirectory) return nullptr;
    return git_tree_entry_byname(tree_.get(), name.c_str());
  }

  std::shared_ptr<const State> state_;
  TreeHandle tree_;
  std::string path_;
  std::string relative_;
  std::string checked_out_;
  bool attributes_;
};

}  // namespace

Result<CommitTree> CommitTree::Open(git_repository* repo, const git_oid& commit,
                                    CommitTreeOptions options) {
  auto state = std::make_shared<State>();
  state->repo = repo;
  state->commit = commit;
  state->options = std::move(options);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit);
  git_commit* raw_commit = nullptr;
  int rc = git_commit_lookup(&raw_commit, repo, &commit);
  const reposync::GitCommitPtr found(raw_commit);
  git_tree* raw_tree = nullptr;
  if (rc == 0) rc = git_commit_tree(&raw_tree, found.get());
  if (rc != 0) return ObjectError(rc, "read commit", hex);
  state->revision = Revision{hex, static_cast<int64_t>(git_commit_time(found.get()))};
  state->root = Share(raw_tree);
  git_odb* odb = nullptr;
  if (rc = git_repository_odb(&odb, repo); rc != 0) return ObjectError(rc, "read commit", hex);
  state->odb.reset(odb);
  state->settings_may_filter = SettingsMayFilter(repo);
  return CommitTree(std::move(state));
}

const Revision& CommitTree::revision() const { return state_->revision; }

Result<std::unique_ptr<WalkableDirectory>> CommitTree::OpenRoot() const {
  const std::string& display = state_->options.display_root;
  // The root itself may be a link to a directory of the tree, as on disk.
  Result<Resolved> root = Resolve(*state_, "workflows", display);
  if (!root.ok()) return root.error();
  if (!root.value().directory) return WorkTreeError("open", display, ENOTDIR);
  return std::unique_ptr<WalkableDirectory>(std::make_unique<CommitDirectory>(
      state_, root.value().tree, display, "workflows", root.value().path, root.value().attributes));
}

CommitTree::EntryKind CommitTree::KindAt(const std::string& path) const {
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, state_->root.get(), path.c_str()) != 0) {
    git_error_clear();
    return EntryKind::kNone;
  }
  const bool directory = git_tree_entry_filemode(entry) == GIT_FILEMODE_TREE;
  git_tree_entry_free(entry);
  return directory ? EntryKind::kDirectory : EntryKind::kOther;
}

Result<std::unique_ptr<WorkflowSnapshot>> ReadCommitWorkflows(git_repository* repo,
                                                              const git_oid& commit,
                                                              const CommitTreeOptions& options,
                                                              const cilogger::Logger& log,
                                                              std::shared_ptr<ContentStore> store) {
  Result<CommitTree> tree = CommitTree::Open(repo, commit, options);
  if (!tree.ok()) return tree.error();
  Result<std::unique_ptr<WalkableDirectory>> root = tree.value().OpenRoot();
  if (!root.ok()) return root.error();
  Result<std::unique_ptr<WorkflowSnapshot>> snapshot =
      ScanWorkflows(*root.value(), log, nullptr, std::move(store));
  if (!snapshot.ok()) return snapshot.error();
  snapshot.value()->SetOrigin(tree.value().revision(), 0);
  return snapshot;
}

}  // namespace ciconfig::workflows
