// The workflow tree on disk (workflows/suffix/action/file): its root path, the workflow-file
// name rule, and the file-system reads the cache scan and the listing command share. The
// work tree that holds the root bounds every read: a workflow file that is a symbolic link is
// read only when the link leads to another file of the work tree (config/beneath.h).
// Errors name the operation and the path ("open /x/workflows: no such file or directory").
// Stateless functions, any thread; a TreeDirectory belongs to the thread that opened it.
#pragma once

#include <memory>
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

// Every entry of the directory but "." and "..", in ascending byte order of the names.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

// A directory of the workflow tree, open for listing and reading.
class TreeDirectory {
 public:
  // Opens the root of the workflow tree. The work tree is the directory that holds `root`;
  // the root may be a link, but only to a directory of the work tree. Errors name `display`
  // (by default the root).
  static Result<TreeDirectory> OpenRoot(const std::string& root, std::string_view display = {});

  // The directory `name` listed here as a directory; a link is never followed.
  Result<TreeDirectory> Subdirectory(const std::string& name) const;

  // Every entry but "." and "..", in ascending byte order of the names.
  Result<std::vector<DirEntry>> List() const;

  // The whole file at `relative` below this directory (a name, or names joined by "/"), read
  // through symbolic links that stay inside the work tree. A link that leads elsewhere fails
  // with Code::kOutsideWorkTree and nothing is read.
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

  std::shared_ptr<const WorkTree> work_tree_;
  UniqueFd fd_;
  std::string path_;
  // The directory's path from the work tree, as spelled; reads that must resolve a link
  // start again from the work tree with it.
  std::string relative_;
};

}  // namespace ciconfig::workflows
