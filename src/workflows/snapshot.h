// One complete scan of the workflow tree, held compactly: every name and content lives in a
// few large text blocks, and each level of the tree is one vector sorted by name (the order
// of the directory listing), so a lookup is a binary search and an entry costs 16 bytes
// beyond its text (a workflow file 40, with where its notification step goes). Built by one
// thread with SnapshotBuilder, which reads each workflow's YAML to place the step, on threads
// of its own for a large tree; immutable once built; any thread may read a built snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/revision.h"

namespace ciconfig::workflows {

class WorkflowSnapshot {
 public:
  // A half-open range of indices into the next level.
  struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  size_t suffix_count() const { return suffixes_.size(); }
  size_t action_count() const { return actions_.size(); }
  size_t file_count() const { return files_.size(); }
  // The length of the longest suffix name: no longer ending of a name can match a suffix.
  size_t longest_suffix_name() const { return longest_suffix_name_; }

  std::string_view suffix_name(size_t suffix) const { return suffixes_[suffix].name(); }
  Range actions(size_t suffix) const { return Children(suffixes_, suffix); }
  std::string_view action_name(size_t action) const { return actions_[action].name(); }
  Range files(size_t action) const { return Children(actions_, action); }
  std::string_view file_name(size_t file) const { return files_[file].name(); }
  std::string_view content(size_t file) const { return files_[file].content(); }
  // Where the notification step goes in the file (nowhere when the file opts out).
  StepPlacement placement(size_t file) const;
  // Why the step goes after the file's text although it does not belong there (placement's).
  Unplaced unplaced(size_t file) const { return files_[file].placement.unplaced; }
  // The notification step that the placements were found for.
  const std::shared_ptr<const NotificationStep>& notification_step() const {
    return notification_step_;
  }

  // Index of the suffix named `name`, of the action named `name` within `suffix`, of the file
  // named `name` within `action`.
  std::optional<size_t> FindSuffix(std::string_view name) const;
  std::optional<size_t> FindAction(size_t suffix, std::string_view name) const;
  std::optional<size_t> FindFile(size_t action, std::string_view name) const;

  // The commit the tree was scanned from, and the scan's number in the cache that holds it
  // (Workflows::GetVersion() as the scan began); 0 for a tree that no cache scanned.
  const Revision& revision() const { return revision_; }
  int64_t cache_version() const { return cache_version_; }
  // Records where the tree came from; called by the cache before the snapshot is shared.
  void SetOrigin(Revision revision, int64_t cache_version) {
    revision_ = std::move(revision);
    cache_version_ = cache_version;
  }

 private:
  friend class SnapshotBuilder;

  // A directory level: its name and the end of its children (they begin where the
  // previous entry's children end).
  struct Directory {
    const char* name_data;
    uint32_t name_size;
    uint32_t children_end;
    std::string_view name() const { return {name_data, name_size}; }
  };
  // Where the notification step goes, packed; the text of its depends_on is a part of
  // depends_on_.
  struct Placement {
    uint32_t offset = 0;
    uint32_t name_number = 0;
    uint32_t depends_on_at = 0;
    uint32_t depends_on_size = 0;
    uint16_t indent = 0;
    uint16_t body_indent = 0;
    StepForm form = StepForm::kAppended;
    Unplaced unplaced = Unplaced::kNo;
    uint8_t flags = 0;  // kCrlf | kBreakBefore | kOptionalDependencies
  };
  static constexpr uint8_t kCrlf = 1;
  static constexpr uint8_t kBreakBefore = 2;
  static constexpr uint8_t kOptionalDependencies = 4;
  // A workflow file: its name immediately followed by its content in a text block. The
  // name's length (a file name has at most 255 bytes) shares a word with the content's.
  struct File {
    const char* data;
    uint64_t sizes;  // content size << 16 | name size
    Placement placement;
    size_t name_size() const { return static_cast<size_t>(sizes & 0xFFFF); }
    std::string_view name() const { return {data, name_size()}; }
    std::string_view content() const {
      return {data + name_size(), static_cast<size_t>(sizes >> 16)};
    }
  };

  static Range Children(const std::vector<Directory>& level, size_t index) {
    return Range{index == 0 ? 0 : level[index - 1].children_end, level[index].children_end};
  }

  struct BlockDeleter {
    size_t size;
    void operator()(char* block) const;
  };
  std::vector<std::unique_ptr<char, BlockDeleter>> blocks_;
  std::vector<Directory> suffixes_;
  std::vector<Directory> actions_;
  std::vector<File> files_;
  std::string depends_on_;
  size_t longest_suffix_name_ = 0;
  Revision revision_;
  int64_t cache_version_ = 0;
  std::shared_ptr<const NotificationStep> notification_step_ = NotificationStep::BuiltIn();
};

// Fills a snapshot top-down in listing order: a suffix, then its actions, each followed by
// its files. Names must arrive in ascending byte order within their directory. Each workflow
// file that does not opt out is read as YAML to place the notification step (PlaceStep); for a
// large tree, on threads that the builder starts and joins before Finish returns.
class SnapshotBuilder {
 public:
  // Places `step`, the built-in step by default. A file that `previous` (a snapshot placed for
  // the same step) holds under the same names with the same content keeps its placement, so
  // that a rescan reads only the workflows that changed.
  explicit SnapshotBuilder(std::shared_ptr<const NotificationStep> step = nullptr,
                           std::shared_ptr<const WorkflowSnapshot> previous = nullptr);
  ~SnapshotBuilder();
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  void AddSuffix(std::string_view name);
  void AddAction(std::string_view name);  // to the last suffix
  // To the last action. Names are shorter than 64 KiB.
  void AddFile(std::string_view name, std::string_view content);
  // The finished snapshot; the builder is empty afterwards.
  std::unique_ptr<WorkflowSnapshot> Finish();

 private:
  class Placer;
  const char* Store(std::string_view first, std::string_view second = {});

  std::shared_ptr<const NotificationStep> step_;
  std::shared_ptr<const WorkflowSnapshot> previous_;
  // The directories of `previous_` that the last suffix and action added are.
  std::optional<size_t> previous_suffix_;
  std::optional<size_t> previous_action_;
  std::unique_ptr<WorkflowSnapshot> snapshot_;
  std::unique_ptr<Placer> placer_;
  std::vector<std::pair<size_t, StepPlacement>> kept_;  // placements taken from `previous_`
  char* free_ = nullptr;                                // unused space of the last block
  size_t free_size_ = 0;
};

}  // namespace ciconfig::workflows
