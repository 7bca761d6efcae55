// One complete scan of the workflow tree, held compactly: names live in a few large text
// blocks of the snapshot's own, each level of the tree is one vector sorted by name (the order
// of the directory listing), so a lookup is a binary search, and each workflow file's text,
// with where its notification step goes, is a text of the cache's content store that every
// snapshot holding the same bytes shares. An entry costs 16 bytes beyond its name. Built by one
// thread with SnapshotBuilder, which reads each new workflow's YAML to place the step, on threads
// of its own for a large tree; immutable once built; any thread may read a built snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflows/content_store.h"
#include "workflows/notification.h"
#include "workflows/placement.h"
#include "workflows/revision.h"

namespace ciconfig::workflows {

class WorkflowSnapshot {
 public:
  WorkflowSnapshot() = default;
  ~WorkflowSnapshot();
  WorkflowSnapshot(const WorkflowSnapshot&) = delete;
  WorkflowSnapshot& operator=(const WorkflowSnapshot&) = delete;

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
  std::string_view content(size_t file) const { return files_[file].text->text(); }
  // Where the notification step goes in the file (nowhere when the file opts out).
  StepPlacement placement(size_t file) const { return files_[file].text->placement(); }
  // Why the step goes after the file's text although it does not belong there (placement's).
  Unplaced unplaced(size_t file) const { return files_[file].text->unplaced(); }
  // The stored text of the file, which snapshots of one store share when their bytes agree.
  const StoredText* stored_text(size_t file) const { return files_[file].text; }
  // The notification step that the placements were found for.
  const std::shared_ptr<const NotificationStep>& notification_step() const {
    return notification_step_;
  }
  // The store that holds the texts; null for the empty tree before a first scan.
  const std::shared_ptr<ContentStore>& store() const { return store_; }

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
  // A number that no other snapshot of the process bears, for caches of what a snapshot
  // answers; 0 for the empty tree before a first scan.
  uint64_t serial() const { return serial_; }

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
  // A workflow file: its name in a text block, right after the name's length (two bytes), and
  // its stored text.
  struct File {
    const char* name_data;
    StoredText* text;
    std::string_view name() const {
      uint16_t size = 0;
      std::memcpy(&size, name_data - sizeof size, sizeof size);
      return {name_data, size};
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
  size_t longest_suffix_name_ = 0;
  Revision revision_;
  int64_t cache_version_ = 0;
  uint64_t serial_ = 0;
  std::shared_ptr<const NotificationStep> notification_step_ = NotificationStep::BuiltIn();
  // Where the texts of files_ are held; null while the snapshot holds none.
  std::shared_ptr<ContentStore> store_;
};

// Fills a snapshot top-down in listing order: a suffix, then its actions, each followed by
// its files. Names must arrive in ascending byte order within their directory. Each workflow
// text goes into the content store; a text that the store does not hold yet and that does not
// opt out is read as YAML to place the notification step (PlaceStep), for a large tree on
// threads that the builder starts and joins before Finish returns.
class SnapshotBuilder {
 public:
  // Places `step` (the built-in step by default) and keeps the texts in `store`, which must be
  // a store for that step (by default: the store of `previous` when it was placed for the
  // step, else a store of the builder's own). A file that `previous` holds under the same names
  // with the same content keeps its text without a lookup, so that a rescan compares bytes
  // instead of hashing them.
  explicit SnapshotBuilder(std::shared_ptr<const NotificationStep> step = nullptr,
                           std::shared_ptr<const WorkflowSnapshot> previous = nullptr,
                           std::shared_ptr<ContentStore> store = nullptr);
  ~SnapshotBuilder();
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  void AddSuffix(std::string_view name);
  void AddAction(std::string_view name);  // to the last suffix
  // To the last action. Names are shorter than 64 KiB. `blob`, when given, is the id of the git
  // blob whose bytes `content` is.
  void AddFile(std::string_view name, std::string_view content, const BlobId* blob = nullptr);
  // Adds the file with the text the store holds for the blob `blob`, when it holds one, and
  // returns that text; null (nothing added) when it does not, and the caller reads the blob and
  // adds it with AddFile.
  const StoredText* AddStoredFile(std::string_view name, const BlobId& blob);
  // The finished snapshot; the builder is empty afterwards.
  std::unique_ptr<WorkflowSnapshot> Finish();

 private:
  class Placer;
  // Copies `name` into the snapshot's blocks, after its length when `sized`.
  const char* StoreName(std::string_view name, bool sized = false);
  void Append(std::string_view name, StoredText* text);

  std::shared_ptr<const NotificationStep> step_;
  std::shared_ptr<ContentStore> store_;
  std::shared_ptr<const WorkflowSnapshot> previous_;
  // The directories of `previous_` that the last suffix and action added are.
  std::optional<size_t> previous_suffix_;
  std::optional<size_t> previous_action_;
  std::unique_ptr<WorkflowSnapshot> snapshot_;
  std::unique_ptr<Placer> placer_;
  char* free_ = nullptr;  // unused space of the last block
  size_t free_size_ = 0;
};

}  // namespace ciconfig::workflows
