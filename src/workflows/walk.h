// The one reading of the workflow tree's layout (workflows/suffix/action/file), shared by the
// cache scan and the checks of a work tree: a walk lists every directory of the tree in
// ascending byte order of names and tells a visitor what each entry is to the layout, so that
// what the service serves and what a check reports come from the same decisions. The tree is
// a directory on disk (TreeDirectory) or any other that reads alike (WalkableDirectory: the
// tree of a commit, a part of a tree).
// A walk runs on the caller's thread and calls its visitor there, in listing order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "workflows/content_store.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;

  // A suffix directory (`action` empty) or an action directory, listed, before its entries.
  virtual void Enter(const std::string& suffix, const std::string& action) = 0;

  // An entry that the layout leaves out, in the root (`suffix` empty), in a suffix directory
  // (`action` empty) or in an action directory: anything but a directory above the action
  // level (a link to a directory included), and in an action directory a directory or a file
  // whose name does not end in ".yaml" or ".yml".
  virtual void Skip(const std::string& suffix, const std::string& action,
                    const DirEntry& entry) = 0;

  // A workflow file with its content, or the error of reading it: Code::kOutsideWorkTree for a
  // link that leads out of the work tree or into its .git, Code::kUnreadable for a file that
  // fails for a reason of its own (TreeDirectory::ReadFile). An error returned ends the walk.
  virtual Error Workflow(const std::string& suffix, const std::string& action,
                         const std::string& name, Result<std::string> content) = 0;

  // A workflow file that reads as the git blob `blob` stores it. A visitor that keeps texts by
  // blob may take it from there without `read`; by default it reads the file and goes on as
  // Workflow does.
  virtual Error WorkflowBlob(const std::string& suffix, const std::string& action,
                             const std::string& name, const BlobId& blob,
                             const std::function<Result<std::string>()>& read) {
    static_cast<void>(blob);
    return Workflow(suffix, action, name, read());
  }

  // A suffix directory (`action` empty) or action directory that could not be opened or
  // listed, with Code::kUnreadable when the reason is the directory's own; it is not entered.
  // An error returned ends the walk; success goes on after that directory.
  virtual Error Unlisted(const std::string& suffix, const std::string& action,
                         const Error& error) = 0;
};

// A directory of a workflow tree that is read as a TreeDirectory is, with the same results and
// error codes, wherever the tree is kept. Belongs to the thread that opened it.
class WalkableDirectory {
 public:
  virtual ~WalkableDirectory() = default;
  // As TreeDirectory::List: every entry but ".", ".." and ".git", in ascending byte order.
  virtual Result<std::vector<DirEntry>> List() const = 0;
  // As TreeDirectory::Subdirectory: the directory `name` listed here, never through a link.
  virtual Result<std::unique_ptr<WalkableDirectory>> Subdirectory(
      const std::string& name) const = 0;
  // As TreeDirectory::ReadFile: the file at `relative` below this directory, through links
  // that stay inside the work tree.
  virtual Result<std::string> ReadFile(std::string_view relative) const = 0;
  // The blob whose bytes ReadFile(name) reads unchanged, when the tree knows it without reading
  // (the tree of a commit, where no filter applies); nullopt otherwise.
  virtual std::optional<BlobId> StoredBlob(const std::string& name) const {
    static_cast<void>(name);
    return std::nullopt;
  }
};

// A directory on disk as a WalkableDirectory.
class DiskDirectory final : public WalkableDirectory {
 public:
  explicit DiskDirectory(TreeDirectory directory) : directory_(std::move(directory)) {}
  Result<std::vector<DirEntry>> List() const override { return directory_.List(); }
  Result<std::unique_ptr<WalkableDirectory>> Subdirectory(const std::string& name) const override;
  Result<std::string> ReadFile(std::string_view relative) const override {
    return directory_.ReadFile(relative);
  }

 private:
  TreeDirectory directory_;
};

// Walks the tree below `root`: its suffix directories, their action directories and the files
// of those. Returns the error of listing the root, or the first error the visitor returns.
Error WalkTree(const TreeDirectory& root, TreeVisitor& visitor);
Error WalkTree(const WalkableDirectory& root, TreeVisitor& visitor);

}  // namespace ciconfig::workflows
