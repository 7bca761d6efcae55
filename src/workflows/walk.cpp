#include "workflows/walk.h"

#include <utility>
#include <vector>

namespace ciconfig::workflows {
namespace {

// A directory of the tree, open, and its entries.
struct Listed {
  TreeDirectory dir;
  std::vector<DirEntry> entries;
};

Result<Listed> OpenAndList(const TreeDirectory& parent, const std::string& name) {
  auto dir = parent.Subdirectory(name);
  if (!dir.ok()) return dir.error();
  auto entries = dir.value().List();
  if (!entries.ok()) return entries.error();
  return Listed{std::move(dir).value(), std::move(entries).value()};
}

Error WalkAction(const TreeDirectory& suffix_dir, const std::string& suffix,
                 const std::string& action, TreeVisitor& visitor) {
  auto action_dir = OpenAndList(suffix_dir, action);
  if (!action_dir.ok()) return visitor.Unlisted(suffix, action, action_dir.error());
  visitor.Enter(suffix, action);
  for (const DirEntry& entry : action_dir.value().entries) {
    if (entry.is_directory || !IsWorkflowFileName(entry.name)) {
      visitor.Skip(suffix, action, entry);
      continue;
    }
    if (Error error = visitor.Workflow(suffix, action, entry.name,
                                       action_dir.value().dir.ReadFile(entry.name))) {
      return error;
    }
  }
  return Error();
}

Error WalkSuffix(const TreeDirectory& root, const std::string& suffix, TreeVisitor& visitor) {
  auto suffix_dir = OpenAndList(root, suffix);
  if (!suffix_dir.ok()) return visitor.Unlisted(suffix, "", suffix_dir.error());
  visitor.Enter(suffix, "");
  for (const DirEntry& entry : suffix_dir.value().entries) {
    if (!entry.is_directory) {
      visitor.Skip(suffix, "", entry);
      continue;
    }
    if (Error error = WalkAction(suffix_dir.value().dir, suffix, entry.name, visitor)) {
      return error;
    }
  }
  return Error();
}

}  // namespace

Error WalkTree(const TreeDirectory& root, TreeVisitor& visitor) {
  auto entries = root.List();
  if (!entries.ok()) return entries.error();
  for (const DirEntry& entry : entries.value()) {
    if (!entry.is_directory) {
      visitor.Skip("", "", entry);
      continue;
    }
    if (Error error = WalkSuffix(root, entry.name, visitor)) return error;
  }
  return Error();
}

}  // namespace ciconfig::workflows
