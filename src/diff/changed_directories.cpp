#include "diff/changed_directories.h"

#include <set>
#include <string_view>

#include "workflows/layout.h"

namespace ciconfig::diff {
namespace {

using workflows::DirEntry;
using workflows::WalkableDirectory;

// Whether two readings of one file give the same text, or fail alike.
bool ReadAlike(const Result<std::string>& a, const Result<std::string>& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return a.value() == b.value();
  return a.error().code() == b.error().code() && a.error().message() == b.error().message();
}

// The names of the directories listed in `dir`; none when it cannot be listed.
std::vector<std::string> DirectoryNames(const WalkableDirectory& dir) {
  std::vector<std::string> names;
  auto entries = dir.List();
  if (!entries.ok()) return names;
  for (const DirEntry& entry : entries.value()) {
    if (entry.is_directory) names.push_back(entry.name);
  }
  return names;
}

std::vector<std::string> ActionNames(const WalkableDirectory& root, const std::string& suffix) {
  auto dir = root.Subdirectory(suffix);
  if (!dir.ok()) return {};
  return DirectoryNames(*dir.value());
}

// Adds every action directory of `from` that is not in `changed` yet and holds a workflow link
// whose text differs on the two sides.
Error AddChangedLinks(const WalkableDirectory& from, const WalkableDirectory& to,
                      DirectorySet& changed) {
  auto suffixes = from.List();
  if (!suffixes.ok()) return suffixes.error();
  for (const DirEntry& suffix : suffixes.value()) {
    if (!suffix.is_directory || changed.suffixes().contains(suffix.name)) continue;
    auto suffix_dir = from.Subdirectory(suffix.name);
    if (!suffix_dir.ok()) continue;
    for (const std::string& action : DirectoryNames(*suffix_dir.value())) {
      if (changed.HoldsAction(suffix.name, action)) continue;
      auto action_dir = suffix_dir.value()->Subdirectory(action);
      if (!action_dir.ok()) continue;
      auto files = action_dir.value()->List();
      if (!files.ok()) continue;
      for (const DirEntry& file : files.value()) {
        if (!file.is_link || !workflows::IsWorkflowFileName(file.name)) continue;
        const std::string relative = suffix.name + "/" + action + "/" + file.name;
        if (!ReadAlike(from.ReadFile(relative), to.ReadFile(relative))) {
          changed.AddAction(suffix.name, action);
          break;
        }
      }
    }
  }
  return Error();
}

}  // namespace

Result<DirectorySet> ChangedDirectories(const std::vector<std::string>& changed,
                                        const WalkableDirectory* from, const WalkableDirectory& to,
                                        bool plain_roots) {
  DirectorySet directories;
  if (changed.empty()) return directories;
  if (from == nullptr || !plain_roots) {
    directories.AddEverything();
    return directories;
  }
  for (const std::string& path : changed) {
    const size_t slash = path.rfind('/');
    if (std::string_view(path).substr(slash + 1) != ".gitattributes") {
      directories.AddPath(path);
      continue;
    }
    // Attributes can change the checkout filters of every file below their directory.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    if (dir.empty()) {
      directories.AddEverything();
    } else {
      directories.AddPath(dir);
    }
  }
  if (directories.everything()) return directories;
  if (Error error = AddChangedLinks(*from, to, directories)) return error;
  return directories;
}

DirectorySet WithReplyNeighbours(const DirectorySet& changed, const WalkableDirectory* from,
                                 const WalkableDirectory& to) {
  if (changed.everything()) return changed;
  std::set<std::string> suffixes;
  for (const WalkableDirectory* root : {from, &to}) {
    if (root == nullptr) continue;
    for (std::string& name : DirectoryNames(*root)) suffixes.insert(std::move(name));
  }
  DirectorySet named;
  for (const auto& [suffix, actions] : changed.actions()) {
    for (const std::string& action : actions) named.AddAction(suffix, action);
  }
  for (const std::string& suffix : changed.suffixes()) {
    named.AddSuffix(suffix);
    for (const WalkableDirectory* root : {from, &to}) {
      if (root == nullptr) continue;
      for (const std::string& action : ActionNames(*root, suffix)) named.AddAction(suffix, action);
    }
  }
  DirectorySet neighbours = named;
  for (const auto& [suffix, actions] : named.actions()) {
    for (const std::string& other : suffixes) {
      if (other == suffix || !(other.ends_with(suffix) || suffix.ends_with(other))) continue;
      for (const std::string& action : actions) neighbours.AddAction(other, action);
    }
  }
  return neighbours;
}

}  // namespace ciconfig::diff
