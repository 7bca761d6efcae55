#include "workflows/walk.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace ciconfig::workflows {
namespace {

// The walk is written once for both kinds of directory: a TreeDirectory on disk, whose
// subdirectories are TreeDirectory values, and a WalkableDirectory, whose subdirectories are
// owned pointers. The disk walk of every scan pays no indirection for the other kind.
const TreeDirectory& Opened(const TreeDirectory& dir) { return dir; }
const WalkableDirectory& Opened(const std::unique_ptr<WalkableDirectory>& dir) { return *dir; }

template <typename Directory>
using SubdirectoryOf = std::remove_cvref_t<
    decltype(std::declval<const Directory&>().Subdirectory(std::string()).value())>;

// A directory of the tree, open, and its entries.
template <typename Handle>
struct Listed {
  Handle dir;
  std::vector<DirEntry> entries;
};

template <typename Directory>
Result<Listed<SubdirectoryOf<Directory>>> OpenAndList(const Directory& parent,
                                                      const std::string& name) {
  auto dir = parent.Subdirectory(name);
  if (!dir.ok()) return dir.error();
  auto entries = Opened(dir.value()).List();
  if (!entries.ok()) return entries.error();
  return Listed<SubdirectoryOf<Directory>>{std::move(dir).value(), std::move(entries).value()};
}

template <typename Directory>
Error WalkAction(const Directory& suffix_dir, const std::string& suffix, const std::string& action,
                 TreeVisitor& visitor) {
  auto action_dir = OpenAndList(suffix_dir, action);
  if (!action_dir.ok()) return visitor.Unlisted(suffix, action, action_dir.error());
  visitor.Enter(suffix, action);
  for (const DirEntry& entry : action_dir.value().entries) {
    if (entry.is_directory || !IsWorkflowFileName(entry.name)) {
      visitor.Skip(suffix, action, entry);
      continue;
    }
    const auto& dir = Opened(action_dir.value().dir);
    Error error;
    if constexpr (requires { dir.StoredBlob(entry.name); }) {
      if (const std::optional<BlobId> blob = dir.StoredBlob(entry.name)) {
        error = visitor.WorkflowBlob(suffix, action, entry.name, *blob,
                                     [&] { return dir.ReadFile(entry.name); });
        if (error) return error;
        continue;
      }
    }
    error = visitor.Workflow(suffix, action, entry.name, dir.ReadFile(entry.name));
    if (error) return error;
  }
  return Error();
}

template <typename Directory>
Error WalkSuffix(const Directory& root, const std::string& suffix, TreeVisitor& visitor) {
  auto suffix_dir = OpenAndList(root, suffix);
  if (!suffix_dir.ok()) return visitor.Unlisted(suffix, "", suffix_dir.error());
  visitor.Enter(suffix, "");
  for (const DirEntry& entry : suffix_dir.value().entries) {
    if (!entry.is_directory) {
      visitor.Skip(suffix, "", entry);
      continue;
    }
    if (Error error = WalkAction(Opened(suffix_dir.value().dir), suffix, entry.name, visitor)) {
      return error;
    }
  }
  return Error();
}

template <typename Directory>
Error WalkFrom(const Directory& root, TreeVisitor& visitor) {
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

}  // namespace

Result<std::unique_ptr<WalkableDirectory>> DiskDirectory::Subdirectory(
    const std::string& name) const {
  auto dir = directory_.Subdirectory(name);
  if (!dir.ok()) return dir.error();
  return std::unique_ptr<WalkableDirectory>(
      std::make_unique<DiskDirectory>(std::move(dir).value()));
}

Error WalkTree(const TreeDirectory& root, TreeVisitor& visitor) { return WalkFrom(root, visitor); }

Error WalkTree(const WalkableDirectory& root, TreeVisitor& visitor) {
  return WalkFrom(root, visitor);
}

}  // namespace ciconfig::workflows
