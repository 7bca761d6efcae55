// A set of suffix and action directories of the workflow tree, and the view of a tree that holds
// only those: what a comparison of two revisions reads, so that it reads the few directories a
// change touches instead of the whole tree. Values and views for one thread; a view borrows the
// tree it narrows, which must outlive it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "workflows/walk.h"

namespace ciconfig::diff {

class DirectorySet {
 public:
  // Every directory of the tree.
  void AddEverything() { everything_ = true; }
  // Every action directory of the suffix directory `suffix`.
  void AddSuffix(const std::string& suffix) { suffixes_.insert(suffix); }
  void AddAction(const std::string& suffix, const std::string& action) {
    actions_[suffix].insert(action);
  }
  // Adds the directory that holds `path`, a path from the top of the repository: a path under
  // "workflows/SUFFIX/ACTION/" adds that action directory, "workflows/SUFFIX" its suffix
  // directory, "workflows" itself everything; other paths add nothing.
  void AddPath(const std::string& path);

  bool everything() const { return everything_; }
  bool empty() const { return !everything_ && suffixes_.empty() && actions_.empty(); }
  bool HoldsSuffix(const std::string& suffix) const;
  bool HoldsAction(const std::string& suffix, const std::string& action) const;

  // The whole suffix directories and the action directories named one by one.
  const std::set<std::string>& suffixes() const { return suffixes_; }
  const std::map<std::string, std::set<std::string>>& actions() const { return actions_; }

 private:
  bool everything_ = false;
  std::set<std::string> suffixes_;
  std::map<std::string, std::set<std::string>> actions_;
};

// The tree below `root` as if it held only the suffix and action directories of `set` (and
// the files of those): a walk of the view reads nothing else.
std::unique_ptr<workflows::WalkableDirectory> PartialTree(const workflows::WalkableDirectory& root,
                                                          const DirectorySet& set);

}  // namespace ciconfig::diff
