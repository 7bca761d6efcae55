#include "diff/directory_set.h"

#include <string_view>
#include <utility>
#include <vector>

namespace ciconfig::diff {

using workflows::DirEntry;
using workflows::WalkableDirectory;

void DirectorySet::AddPath(const std::string& path) {
  constexpr std::string_view kRoot = "workflows";
  std::string_view rest = path;
  if (!rest.starts_with(kRoot)) return;
  rest.remove_prefix(kRoot.size());
  if (rest.empty()) {
    AddEverything();
    return;
  }
  if (rest.front() != '/') return;
  rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string suffix(rest.substr(0, slash));
  if (suffix.empty()) return;
  if (slash == std::string_view::npos) {
    AddSuffix(suffix);
    return;
  }
  const std::string_view below = rest.substr(slash + 1);
  const std::string action(below.substr(0, below.find('/')));
  if (!action.empty()) AddAction(suffix, action);
}

bool DirectorySet::HoldsSuffix(const std::string& suffix) const {
  return everything_ || suffixes_.contains(suffix) || actions_.contains(suffix);
}

bool DirectorySet::HoldsAction(const std::string& suffix, const std::string& action) const {
  if (everything_ || suffixes_.contains(suffix)) return true;
  const auto it = actions_.find(suffix);
  return it != actions_.end() && it->second.contains(action);
}

namespace {

// A suffix directory of the view: only the action directories of the set.
class PartialSuffix final : public WalkableDirectory {
 public:
  PartialSuffix(std::unique_ptr<WalkableDirectory> dir, const DirectorySet& set, std::string name)
      : dir_(std::move(dir)), set_(set), name_(std::move(name)) {}

  Result<std::vector<DirEntry>> List() const override {
    auto entries = dir_->List();
    if (!entries.ok()) return entries;
    std::vector<DirEntry> kept;
    for (DirEntry& entry : entries.value()) {
      if (set_.HoldsAction(name_, entry.name)) kept.push_back(std::move(entry));
    }
    return kept;
  }
  Result<std::unique_ptr<WalkableDirectory>> Subdirectory(const std::string& name) const override {
    return dir_->Subdirectory(name);
  }
  Result<std::string> ReadFile(std::string_view relative) const override {
    return dir_->ReadFile(relative);
  }

 private:
  std::unique_ptr<WalkableDirectory> dir_;
  const DirectorySet& set_;
  const std::string name_;
};

// The root of the view: only the suffix directories of the set.
class PartialRoot final : public WalkableDirectory {
 public:
  PartialRoot(const WalkableDirectory& root, const DirectorySet& set) : root_(root), set_(set) {}

  Result<std::vector<DirEntry>> List() const override {
    auto entries = root_.List();
    if (!entries.ok()) return entries;
    std::vector<DirEntry> kept;
    for (DirEntry& entry : entries.value()) {
      if (set_.HoldsSuffix(entry.name)) kept.push_back(std::move(entry));
    }
    return kept;
  }
  Result<std::unique_ptr<WalkableDirectory>> Subdirectory(const std::string& name) const override {
    auto dir = root_.Subdirectory(name);
    if (!dir.ok()) return dir;
    return std::unique_ptr<WalkableDirectory>(
        std::make_unique<PartialSuffix>(std::move(dir).value(), set_, name));
  }
  Result<std::string> ReadFile(std::string_view relative) const override {
    return root_.ReadFile(relative);
  }

 private:
  const WalkableDirectory& root_;
  const DirectorySet& set_;
};

}  // namespace

std::unique_ptr<WalkableDirectory> PartialTree(const WalkableDirectory& root,
                                               const DirectorySet& set) {
  return std::make_unique<PartialRoot>(root, set);
}

}  // namespace ciconfig::diff
