#include "workflows/content_store.h"

#include <cstring>
#include <new>
#include <utility>

#include "httpsig/keyed_hash.h"

namespace ciconfig::workflows {

StepPlacement StoredText::placement() const {
  StepPlacement placement;
  placement.form = placement_.form;
  placement.unplaced = placement_.unplaced;
  placement.crlf = (placement_.flags & kCrlf) != 0;
  placement.break_before = (placement_.flags & kBreakBefore) != 0;
  placement.optional_dependencies = (placement_.flags & kOptionalDependencies) != 0;
  placement.indent = placement_.indent;
  placement.body_indent = placement_.body_indent;
  placement.offset = placement_.offset;
  placement.name_number = placement_.name_number;
  if (placement_.depends_on_size > 0) {
    placement.depends_on.assign(depends_on_.get(), placement_.depends_on_size);
  }
  return placement;
}

// The keys are keyed hashes: whoever writes the workflows cannot make them collide on
// purpose, so no table degrades into a scan.
template <uint64_t (*KeyOf)(const StoredText&)>
template <typename Match>
StoredText* ContentStore::Table<KeyOf>::Find(uint64_t key, const Match& match) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = key & mask; slots_[i] != nullptr; i = (i + 1) & mask) {
    if (match(slots_[i])) return slots_[i];
  }
  return nullptr;
}

template <uint64_t (*KeyOf)(const StoredText&)>
void ContentStore::Table<KeyOf>::Insert(StoredText* text) {
  // At most half full, so that probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = KeyOf(*text) & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = text;
  ++size_;
}

template <uint64_t (*KeyOf)(const StoredText&)>
void ContentStore::Table<KeyOf>::Erase(const StoredText* text) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t i = KeyOf(*text) & mask;
  while (slots_[i] != text) {
    if (slots_[i] == nullptr) return;
    i = (i + 1) & mask;
  }
  // Backward shift: each later entry of the run that may stand in the freed slot moves up,
  // so that no probe stops early at a hole.
  for (size_t j = (i + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
    const size_t home = KeyOf(*slots_[j]) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --size_;
}

template <uint64_t (*KeyOf)(const StoredText&)>
void ContentStore::Table<KeyOf>::Grow() {
  std::vector<StoredText*> old =
      std::exchange(slots_, std::vector<StoredText*>(std::max<size_t>(64, slots_.size() * 2)));
  size_ = 0;
  for (StoredText* text : old) {
    if (text != nullptr) Insert(text);
  }
}

ContentStore::ContentStore(std::shared_ptr<const NotificationStep> step)
    : step_(step ? std::move(step) : NotificationStep::BuiltIn()) {}

ContentStore::~ContentStore() = default;

uint64_t ContentStore::BlobKey(const BlobId& id) {
  return httpsig::KeyedHash(
      std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// A text whose count has reached zero is being freed by whoever let go of it last: it is no
// longer handed out, and a text of the same bytes added now is another one.
bool ContentStore::TryAcquire(StoredText* text) {
  uint32_t refs = text->refs_.load(std::memory_order_relaxed);
  while (refs != 0) {
    if (text->refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

StoredText* ContentStore::FindBlob(const BlobId& id) {
  std::lock_guard lock(mutex_);
  StoredText* found = by_blob_.Find(
      BlobKey(id), [&](StoredText* text) { return text->blob_ == id && TryAcquire(text); });
  return found;
}

StoredText* ContentStore::Intern(std::string_view content, const BlobId* id, bool& added) {
  const uint64_t hash = httpsig::KeyedHash(content);
  std::lock_guard lock(mutex_);
  StoredText* found = by_text_.Find(
      hash, [&](StoredText* text) { return text->text() == content && TryAcquire(text); });
  added = found == nullptr;
  if (found == nullptr) {
    void* raw = ::operator new(sizeof(StoredText) + content.size());
    found = new (raw) StoredText(content.size(), hash);
    if (!content.empty()) std::memcpy(found->Data(), content.data(), content.size());
    by_text_.Insert(found);
  }
  // A text first met on disk or through a filter learns its blob the first time it is read
  // as one; a text keeps the first blob it learns.
  if (id != nullptr && !found->has_blob_) {
    found->blob_ = *id;
    found->has_blob_ = true;
    by_blob_.Insert(found);
  }
  return found;
}

void ContentStore::Release(std::span<StoredText* const> texts) {
  std::vector<StoredText*> dead;
  for (StoredText* text : texts) {
    if (text->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) dead.push_back(text);
  }
  if (dead.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (StoredText* text : dead) {
      by_text_.Erase(text);
      if (text->has_blob_) by_blob_.Erase(text);
    }
  }
  for (StoredText* text : dead) Free(text);
}

void ContentStore::Free(StoredText* text) {
  text->~StoredText();
  ::operator delete(static_cast<void*>(text));
}

void ContentStore::SetPlacement(StoredText& text, const StepPlacement& placement) {
  StoredText::Placement& packed = text.placement_;
  packed.form = placement.form;
  packed.unplaced = placement.unplaced;
  packed.flags = (placement.crlf ? StoredText::kCrlf : 0) |
                 (placement.break_before ? StoredText::kBreakBefore : 0) |
                 (placement.optional_dependencies ? StoredText::kOptionalDependencies : 0);
  packed.indent = placement.indent;
  packed.body_indent = placement.body_indent;
  packed.offset = placement.offset;
  packed.name_number = placement.name_number;
  packed.depends_on_size = static_cast<uint32_t>(placement.depends_on.size());
  text.depends_on_.reset();
  if (!placement.depends_on.empty()) {
    text.depends_on_ = std::make_unique<char[]>(placement.depends_on.size());
    std::memcpy(text.depends_on_.get(), placement.depends_on.data(), placement.depends_on.size());
  }
}

size_t ContentStore::size() const {
  std::lock_guard lock(mutex_);
  return by_text_.size();
}

}  // namespace ciconfig::workflows
