// Which paths of a commit the work tree can hold. One bad name upstream must not stop the
// checkout of everything else, so a path that cannot be written is left out of the work tree
// (and of the index) instead:
// - a name that git refuses to write: empty, "." or "..", one holding "/", ".git" in any
//   spelling that some file system takes for it (".GIT", ".git.", "git~1", ".g\u200cit"), and
//   for links the spellings of ".gitmodules";
// - a path that the kernel cannot name: longer, with the work tree before it, than PATH_MAX;
//   a link whose target no link can hold (empty, or PATH_MAX bytes or more);
// - a name that the file system refuses (too long, not in its encoding, a character or name
//   it reserves). Names of the portable characters within the file system's name length are
//   taken as they are; any other name is tried once per checkout by creating a directory of
//   that name in a scratch directory of the git directory.
// A directory left out takes everything in it along. Called by the pull on its thread, while
// it holds the data directory's lock.
#pragma once

#include <git2.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"

namespace ciconfig::reposync {

struct LeftOutPath {
  std::string path;    // as in the tree, "/"-separated; a directory's path without a slash
  std::string reason;  // for people: why the work tree cannot hold it
};

struct CheckoutPaths {
  // In tree order; empty when the work tree can hold the whole tree.
  std::vector<LeftOutPath> left_out;
  // Every path of a file, link or submodule that the work tree can hold, in tree order.
  std::vector<std::string> writable;
};

// Sorts the paths of `tree` for a checkout into the work tree of `repo`. Fails only when the
// tree cannot be read.
Result<CheckoutPaths> SortCheckoutPaths(git_repository* repo, const git_tree* tree);

// Answers whether a path is left out: one of the left-out paths or inside one of them. Refers
// to the paths it was made from, which must outlive it.
class LeftOutSet {
 public:
  explicit LeftOutSet(const std::vector<LeftOutPath>& left_out);
  bool Holds(std::string_view path) const;

 private:
  std::unordered_set<std::string_view> paths_;
};

}  // namespace ciconfig::reposync
