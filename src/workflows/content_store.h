// The workflow texts of the snapshots that one cache holds at once (the followed branch and
// each channel, the tree in service and the one a rescan builds), each distinct text held
// once, with where the notification step goes in it: what two snapshots share costs its bytes
// and its placement once. A text lives while a snapshot holds it and is freed with its last
// holder. Texts are found by their bytes (a keyed hash, then a comparison) and, for a text
// read as a git blob stores it, by the blob's id, so that a commit's unchanged files are taken
// without being read.
// Thread rules: one builder at a time looks texts up and adds them (the thread that scans);
// any thread may let go of texts, which takes the store's lock only when a text dies.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "workflows/notification.h"
#include "workflows/placement.h"

namespace ciconfig::workflows {

// The id git gives a blob: the SHA-1 of its header and bytes.
struct BlobId {
  std::array<unsigned char, 20> bytes{};
  bool operator==(const BlobId&) const = default;
};

class ContentStore;

// One stored text and where the step goes in it. Immutable once the snapshot that added it is
// finished; the placement is written by that snapshot's builder before anyone else sees it.
class StoredText {
 public:
  std::string_view text() const { return {Data(), size_}; }
  StepPlacement placement() const;
  Unplaced unplaced() const { return placement_.unplaced; }

 private:
  friend class ContentStore;
  friend class SnapshotBuilder;

  // Where the notification step goes, packed.
  struct Placement {
    uint32_t offset = 0;
    uint32_t name_number = 0;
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

  StoredText(size_t size, uint64_t hash) : size_(static_cast<uint32_t>(size)), hash_(hash) {}
  // The text lies right after the header, in the same allocation.
  char* Data() { return reinterpret_cast<char*>(this + 1); }
  const char* Data() const { return reinterpret_cast<const char*>(this + 1); }

  std::atomic<uint32_t> refs_{1};
  uint32_t size_;
  uint64_t hash_;
  Placement placement_;
  bool has_blob_ = false;
  BlobId blob_;
  // The depends_on text of the placement, when it has one.
  std::unique_ptr<char[]> depends_on_;
};

class ContentStore {
 public:
  // A store for snapshots placed for `step` (the built-in step when null).
  explicit ContentStore(std::shared_ptr<const NotificationStep> step = nullptr);
  ~ContentStore();
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  const std::shared_ptr<const NotificationStep>& step() const { return step_; }

  // The text stored for the blob `id`, with one more reference; null when none is.
  StoredText* FindBlob(const BlobId& id);
  // The text equal to `content`, with one more reference, or a new text holding a copy of it
  // with one reference (`added` tells which; a new text still needs its placement). A text
  // read as the blob `id` stores it (`id` may be null) is found by the id from then on.
  StoredText* Intern(std::string_view content, const BlobId* id, bool& added);
  // One more reference to `text`, which the caller holds.
  static void Acquire(StoredText* text) { text->refs_.fetch_add(1, std::memory_order_relaxed); }
  // Lets go of one reference to each of `texts`; the texts that nobody holds any more are
  // freed. Any thread.
  void Release(std::span<StoredText* const> texts);

  // Gives `text`, new and not yet seen by any reader, its placement.
  static void SetPlacement(StoredText& text, const StepPlacement& placement);

  // The texts held now.
  size_t size() const;

 private:
  // An open-addressing table of texts, probed linearly from the slot of a 64-bit key that
  // `KeyOf` gives each text; several texts may share a key. A slot is one pointer.
  template <uint64_t (*KeyOf)(const StoredText&)>
  class Table {
   public:
    template <typename Match>
    StoredText* Find(uint64_t key, const Match& match) const;
    void Insert(StoredText* text);
    void Erase(const StoredText* text);
    size_t size() const { return size_; }

   private:
    void Grow();
    std::vector<StoredText*> slots_;
    size_t size_ = 0;
  };

  static uint64_t BlobKey(const BlobId& id);
  static uint64_t TextKey(const StoredText& text) { return text.hash_; }
  static uint64_t BlobKeyOf(const StoredText& text) { return BlobKey(text.blob_); }
  static bool TryAcquire(StoredText* text);
  void Free(StoredText* text);

  const std::shared_ptr<const NotificationStep> step_;
  mutable std::mutex mutex_;  // guards both tables
  Table<TextKey> by_text_;
  Table<BlobKeyOf> by_blob_;
};

}  // namespace ciconfig::workflows
