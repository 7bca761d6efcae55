// The workflow tree on disk (workflows/suffix/action/file): its root path, the workflow-file
// name rule, and the file-system reads the cache scan, the checks and the listing command
// share. The work tree that holds the root bounds every read: the root, a directory named in
// a listing and a workflow file that is a symbolic link are entered or read only when the
// link leads to another place in the work tree outside its .git (workflows/beneath.h). Only
// regular files of at most kMaxWorkflowSize bytes are read, and nothing is opened in a way
// that could block (a FIFO, a device). A file or directory that fails for a reason of its own
// fails with Code::kUnreadable, so that a scan can skip it and serve the rest.
// Errors name the operation and the path ("open /x/workflows: no such file or directory").
// Stateless functions, any thread; a TreeDirectory belongs to the thread that opened it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "workflows/beneath.h"

namespace ciconfig::workflows {

// The root of the workflow tree: the data directory joined with "workflows", cleaned.
std::string WorkflowRoot(std::string_view data_dir);

// True for a name ending in ".yaml" or ".yml" (case-sensitive; ".yml" alone qualifies).
bool IsWorkflowFileName(std::string_view name);

// The largest workflow file read: 4 MiB. Nobody writes a pipeline that long, and every reply
// that selected a larger one would carry it, escaped, to the CI server.
inline constexpr size_t kMaxWorkflowSize = 4 << 20;

// The refusal of a workflow file larger than that, with Code::kUnreadable: "read <path>: larger
// than 4 MiB, the most a workflow file may hold".
Error WorkflowTooLarge(std::string_view path);

// The file at `relative` (names joined by "/") below the work tree at `work_tree`, read as a
// workflow file is (links only within the work tree and outside its .git, a regular file), of
// at most `limit` bytes (beyond: Code::kUnreadable, "larger than N MiB, the most <what> may
// hold"); nullopt when the work tree has no entry there. Errors name the path.
Result<std::optional<std::string>> ReadWorkTreeFile(const std::string& work_tree,
                                                    std::string_view relative, size_t limit,
                                                    std::string_view what);

struct DirEntry {
  std::string name;
  // The entry's own type: a symbolic link is never a directory, whatever it points to.
  bool is_directory = false;
  bool is_link = false;
  // For a symbolic link, whether it leads to a directory (found by a stat through it; nothing
  // is opened or read), so that a link standing where the layout wants a directory can be
  // told apart.
  bool links_to_directory = false;
};

// A directory of the workflow tree, open for listing and reading.
class TreeDirectory {
 public:
  // Opens the root of the workflow tree. The work tree is the directory that holds `root`;
  // the root may be a link, but only to a directory of the work tree. Errors name `display`
  // (by default the root).
  static Result<TreeDirectory> OpenRoot(const std::string& root, std::string_view display = {});

  // The directory `name` listed here as a directory; a link is never followed.
  Result<TreeDirectory> Subdirectory(const std::string& name) const;

  // The directory at `relative` below this one (a name, or names joined by "/"), entered
  // through symbolic links that stay inside the work tree, as ReadFile reads a file.
  Result<TreeDirectory> Below(std::string_view relative) const;

  // Every entry but ".", ".." and ".git", in ascending byte order of the names. The clone's
  // .git directory is no part of the workflow tree, even when the root is the work tree
  // itself; no commit can hold another entry of that name.
  Result<std::vector<DirEntry>> List() const;

  // The whole file at `relative` below this directory (a name, or names joined by "/"), read
  // through symbolic links that stay inside the work tree. A link that leads elsewhere fails
  // with Code::kOutsideWorkTree and nothing is read. Anything but a regular file of at most
  // kMaxWorkflowSize bytes fails with Code::kUnreadable ("read <path>: not a regular file").
  Result<std::string> ReadFile(std::string_view relative) const;

  // The directory's path as the caller spelled it: root, suffix and action joined by "/".
  const std::string& path() const { return path_; }

 private:
  TreeDirectory(std::shared_ptr<const WorkTree> work_tree, UniqueFd fd, std::string path,
                std::string relative)
      : work_tree_(std::move(work_tree)),
        fd_(std::move(fd)),
        path_(std::move(path)),
        relative_(std::move(relative)) {}

  // `relative` below this directory, as a path from the work tree.
  std::string FromWorkTree(std::string_view relative) const;

  std::shared_ptr<const WorkTree> work_tree_;
  UniqueFd fd_;
  std::string path_;
  // The directory's path from the work tree, as spelled; reads that must resolve a link
  // start again from the work tree with it.
  std::string relative_;
};

}  // namespace ciconfig::workflows
