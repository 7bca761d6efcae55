#include "workflows/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cpus.h"

namespace ciconfig::workflows {
namespace {

// Name blocks are mapped directly: pages not yet written stay out of the resident set, and a
// replaced snapshot's names go back to the system as soon as the snapshot is freed.
constexpr size_t kBlockSize = 8 << 20;

// A tree of more workflows than this is placed on worker threads; a smaller one is placed
// faster than threads start.
constexpr size_t kWorkersFrom = 64;
// Workers take files in batches, so that they rarely meet at the queue.
constexpr size_t kBatch = 16;
// No more workers than this: a scan shares the machine with the requests it serves.
constexpr unsigned kMaxWorkers = 8;

// The source of WorkflowSnapshot::serial().
std::atomic<uint64_t> g_next_serial{1};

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

WorkflowSnapshot::~WorkflowSnapshot() {
  if (files_.empty()) return;
  std::vector<StoredText*> texts;
  texts.reserve(files_.size());
  for (const File& file : files_) texts.push_back(file.text);
  store_->Release(texts);
}

// Places the step in the workflows of the snapshot being built: at Finish for a small tree, on
// worker threads while the walk goes on once the tree proves large. The texts stay where the
// builder stored them, which does not move them.
class SnapshotBuilder::Placer {
 public:
  explicit Placer(std::string step_name) : step_name_(std::move(step_name)) {}
  ~Placer() { Join(); }

  void Add(StoredText* text) {
    size_t queued = 0;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(text);
      queued = jobs_.size();
    }
    if (workers_.empty() && !inline_ && queued >= kWorkersFrom) Start();
    // A worker is woken for a whole batch, not for each text: waking one costs more than
    // placing a few. Finish wakes them all for the rest.
    if (!workers_.empty() && queued % kBatch == 0) ready_.notify_one();
  }

  // Places what is left; every text added has its placement once this returns.
  void Finish() {
    Join();
    // Without workers the jobs are all still queued.
    for (StoredText* text : jobs_) Place(*text);
    jobs_.clear();
  }

 private:
  void Place(StoredText& text) const {
    ContentStore::SetPlacement(text, PlaceStep(text.text(), step_name_));
  }

  void Start() {
    const unsigned cores = UsableCpus().cpus;
    // The thread that walks the tree reads the files; the others place.
    const unsigned workers = std::min(kMaxWorkers, cores > 1 ? cores - 1 : 0);
    for (unsigned w = 0; w < workers; ++w) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // those started take over
      }
    }
    inline_ = workers_.empty();
  }

  // Each text is placed by one worker; nobody else reads its placement before Finish.
  void Work() {
    std::vector<StoredText*> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        batch.clear();
        while (!jobs_.empty() && batch.size() < kBatch) {
          batch.push_back(jobs_.front());
          jobs_.pop_front();
        }
      }
      for (StoredText* text : batch) Place(*text);
    }
  }

  void Join() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  const std::string step_name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StoredText*> jobs_;  // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
  std::vector<std::thread> workers_;
  bool inline_ = false;  // no worker could start
};

namespace {

std::shared_ptr<ContentStore> StoreFor(const std::shared_ptr<const NotificationStep>& step,
                                       const std::shared_ptr<const WorkflowSnapshot>& previous,
                                       std::shared_ptr<ContentStore> store) {
  if (store) return store;
  if (previous && previous->store() && previous->store()->step() == step) {
    return previous->store();
  }
  return std::make_shared<ContentStore>(step);
}

}  // namespace

SnapshotBuilder::SnapshotBuilder(std::shared_ptr<const NotificationStep> step,
                                 std::shared_ptr<const WorkflowSnapshot> previous,
                                 std::shared_ptr<ContentStore> store)
    : step_(store  ? store->step()
            : step ? std::move(step)
                   : NotificationStep::BuiltIn()),
      store_(StoreFor(step_, previous, std::move(store))),
      // A tree whose texts lie in another store shares nothing with this one.
      previous_(previous && previous->store() == store_ ? std::move(previous) : nullptr),
      snapshot_(std::make_unique<WorkflowSnapshot>()),
      placer_(std::make_unique<Placer>(step_->name())) {
  snapshot_->store_ = store_;
}

SnapshotBuilder::~SnapshotBuilder() = default;

const char* SnapshotBuilder::StoreName(std::string_view name, bool sized) {
  const size_t prefix = sized ? sizeof(uint16_t) : 0;
  if (prefix + name.size() > free_size_) {
    const size_t block_size = std::max(kBlockSize, prefix + name.size());
    void* block =
        mmap(nullptr, block_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    snapshot_->blocks_.emplace_back(static_cast<char*>(block),
                                    WorkflowSnapshot::BlockDeleter{block_size});
    free_ = static_cast<char*>(block);
    free_size_ = block_size;
  }
  if (sized) {
    const auto size = static_cast<uint16_t>(name.size());
    std::memcpy(free_, &size, sizeof size);
  }
  char* at = free_ + prefix;
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  free_ += prefix + name.size();
  free_size_ -= prefix + name.size();
  return at;
}

void SnapshotBuilder::AddSuffix(std::string_view name) {
  previous_suffix_ = previous_ ? previous_->FindSuffix(name) : std::nullopt;
  previous_action_.reset();
  snapshot_->longest_suffix_name_ = std::max(snapshot_->longest_suffix_name_, name.size());
  const auto children_end = static_cast<uint32_t>(snapshot_->actions_.size());
  snapshot_->suffixes_.push_back(WorkflowSnapshot::Directory{
      StoreName(name), static_cast<uint32_t>(name.size()), children_end});
}

void SnapshotBuilder::AddAction(std::string_view name) {
  previous_action_ =
      previous_suffix_ ? previous_->FindAction(*previous_suffix_, name) : std::nullopt;
  const auto children_end = static_cast<uint32_t>(snapshot_->files_.size());
  snapshot_->actions_.push_back(WorkflowSnapshot::Directory{
      StoreName(name), static_cast<uint32_t>(name.size()), children_end});
  ++snapshot_->suffixes_.back().children_end;
}

void SnapshotBuilder::Append(std::string_view name, StoredText* text) {
  const std::string_view stored_name = name.substr(0, 0xFFFF);
  // The snapshot holds the reference from here on, and lets go of it when it is freed.
  snapshot_->files_.push_back(WorkflowSnapshot::File{StoreName(stored_name, true), text});
  ++snapshot_->actions_.back().children_end;
}

void SnapshotBuilder::AddFile(std::string_view name, std::string_view content, const BlobId* blob) {
  if (previous_action_ && blob == nullptr) {
    const std::optional<size_t> before =
        previous_->FindFile(*previous_action_, name.substr(0, 0xFFFF));
    if (before && previous_->content(*before) == content) {
      StoredText* kept = previous_->files_[*before].text;
      ContentStore::Acquire(kept);
      Append(name, kept);
      return;
    }
  }
  bool added = false;
  StoredText* text = store_->Intern(content, blob, added);
  Append(name, text);
  // A workflow that opts out is served as it is: nothing to place.
  if (added && !OptsOut(content)) placer_->Add(text);
}

const StoredText* SnapshotBuilder::AddStoredFile(std::string_view name, const BlobId& blob) {
  StoredText* text = store_->FindBlob(blob);
  if (text != nullptr) Append(name, text);
  return text;
}

std::unique_ptr<WorkflowSnapshot> SnapshotBuilder::Finish() {
  placer_->Finish();
  WorkflowSnapshot& snapshot = *snapshot_;
  snapshot.notification_step_ = step_;
  snapshot.serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  snapshot.suffixes_.shrink_to_fit();
  snapshot.actions_.shrink_to_fit();
  snapshot.files_.shrink_to_fit();
  free_ = nullptr;
  free_size_ = 0;
  placer_ = std::make_unique<Placer>(step_->name());
  previous_.reset();
  previous_suffix_.reset();
  previous_action_.reset();
  std::unique_ptr<WorkflowSnapshot> finished =
      std::exchange(snapshot_, std::make_unique<WorkflowSnapshot>());
  snapshot_->store_ = store_;
  return finished;
}

}  // namespace ciconfig::workflows
