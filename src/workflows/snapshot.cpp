#include "workflows/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace ciconfig::workflows {
namespace {

// Text blocks are mapped directly: pages not yet written stay out of the resident set, and a
// replaced snapshot's text goes back to the system as soon as the snapshot is freed.
constexpr size_t kBlockSize = 8 << 20;

template <typename Entry, typename Name>
std::optional<size_t> FindIn(const std::vector<Entry>& level, size_t begin, size_t end,
                             std::string_view name, Name name_of) {
  const auto first = level.begin() + static_cast<ptrdiff_t>(begin);
  const auto last = level.begin() + static_cast<ptrdiff_t>(end);
  const auto it = std::lower_bound(first, last, name, [&](const Entry& entry, std::string_view n) {
    return name_of(entry) < n;
  });
  if (it == last || name_of(*it) != name) return std::nullopt;
  return static_cast<size_t>(it - level.begin());
}

}  // namespace

void WorkflowSnapshot::BlockDeleter::operator()(char* block) const { munmap(block, size); }

std::optional<size_t> WorkflowSnapshot::FindSuffix(std::string_view name) const {
  return FindIn(suffixes_, 0, suffixes_.size(), name, [](const Directory& d) { return d.name(); });
}

std::optional<size_t> WorkflowSnapshot::FindAction(size_t suffix, std::string_view name) const {
  const Range range = actions(suffix);
  return FindIn(actions_, range.begin, range.end, name,
                [](const Directory& d) { return d.name(); });
}

std::optional<size_t> WorkflowSnapshot::FindFile(size_t action, std::string_view name) const {
  const Range range = files(action);
  return FindIn(files_, range.begin, range.end, name, [](const File& f) { return f.name(); });
}

SnapshotBuilder::SnapshotBuilder() : snapshot_(std::make_unique<WorkflowSnapshot>()) {}

const char* SnapshotBuilder::Store(std::string_view first, std::string_view second) {
  const size_t size = first.size() + second.size();
  if (size > free_size_) {
    const size_t block_size = std::max(kBlockSize, size);
    void* block =
        mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    snapshot_->blocks_.emplace_back(static_cast<char*>(block),
                                    WorkflowSnapshot::BlockDeleter{block_size});
    free_ = static_cast<char*>(block);
    free_size_ = block_size;
  }
  char* at = free_;
  if (!first.empty()) std::memcpy(at, first.data(), first.size());
  if (!second.empty()) std::memcpy(at + first.size(), second.data(), second.size());
  free_ += size;
  free_size_ -= size;
  return at;
}

void SnapshotBuilder::AddSuffix(std::string_view name) {
  snapshot_->longest_suffix_name_ = std::max(snapshot_->longest_suffix_name_, name.size());
  const auto children_end = static_cast<uint32_t>(snapshot_->actions_.size());
  snapshot_->suffixes_.push_back(
      WorkflowSnapshot::Directory{Store(name), static_cast<uint32_t>(name.size()), children_end});
}

void SnapshotBuilder::AddAction(std::string_view name) {
  const auto children_end = static_cast<uint32_t>(snapshot_->files_.size());
  snapshot_->actions_.push_back(
      WorkflowSnapshot::Directory{Store(name), static_cast<uint32_t>(name.size()), children_end});
  ++snapshot_->suffixes_.back().children_end;
}

void SnapshotBuilder::AddFile(std::string_view name, std::string_view content) {
  const std::string_view stored_name = name.substr(0, 0xFFFF);
  const uint64_t sizes = static_cast<uint64_t>(content.size()) << 16 | stored_name.size();
  snapshot_->files_.push_back(WorkflowSnapshot::File{Store(stored_name, content), sizes});
  ++snapshot_->actions_.back().children_end;
}

std::unique_ptr<WorkflowSnapshot> SnapshotBuilder::Finish() {
  snapshot_->suffixes_.shrink_to_fit();
  snapshot_->actions_.shrink_to_fit();
  snapshot_->files_.shrink_to_fit();
  free_ = nullptr;
  free_size_ = 0;
  return std::exchange(snapshot_, std::make_unique<WorkflowSnapshot>());
}

}  // namespace ciconfig::workflows
