// The one reading of the workflow tree's layout (workflows/suffix/action/file), shared by the
// cache scan and the checks of a work tree: a walk lists every directory of the tree in
// ascending byte order of names and tells a visitor what each entry is to the layout, so that
// what the service serves and what a check reports come from the same decisions.
// A walk runs on the caller's thread and calls its visitor there, in listing order.
#pragma once

#include <string>

#include "common/error.h"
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

  // A suffix directory (`action` empty) or action directory that could not be opened or
  // listed, with Code::kUnreadable when the reason is the directory's own; it is not entered.
  // An error returned ends the walk; success goes on after that directory.
  virtual Error Unlisted(const std::string& suffix, const std::string& action,
                         const Error& error) = 0;
};

// Walks the tree below `root`: its suffix directories, their action directories and the files
// of those. Returns the error of listing the root, or the first error the visitor returns.
Error WalkTree(const TreeDirectory& root, TreeVisitor& visitor);

}  // namespace ciconfig::workflows
