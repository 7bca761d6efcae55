#include "workflows/snapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace ciconfig::workflows {
namespace {

// Text blocks are mapped directly: pages not yet written stay out of the resident set, and a
// replaced snapshot's text goes back to the system as soon as the snapshot is freed.
constexpr size_t kBlockSize = 8 << 20;

// A tree of more workflows than this is placed on worker threads; a smaller one is placed
// faster than threads start.
constexpr size_t kWorkersFrom = 64;
// Workers take files in batches, so that they rarely meet at the queue.
constexpr size_t kBatch = 16;
// No more workers than this: a scan shares the machine with the requests it serves.
constexpr unsigned kMaxWorkers = 8;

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

StepPlacement WorkflowSnapshot::placement(size_t file) const {
  const Placement& packed = files_[file].placement;
  StepPlacement placement;
  placement.form = packed.form;
  placement.unplaced = packed.unplaced;
  placement.crlf = (packed.flags & kCrlf) != 0;
  placement.break_before = (packed.flags & kBreakBefore) != 0;
  placement.optional_dependencies = (packed.flags & kOptionalDependencies) != 0;
  placement.indent = packed.indent;
  placement.body_indent = packed.body_indent;
  placement.offset = packed.offset;
  placement.name_number = packed.name_number;
  placement.depends_on = depends_on_.substr(packed.depends_on_at, packed.depends_on_size);
  return placement;
}

// Places the step in the workflows of the snapshot being built: at Finish for a small tree, on
// worker threads while the walk goes on once the tree proves large. The texts stay where the
// builder stored them, which does not move them.
class SnapshotBuilder::Placer {
 public:
  explicit Placer(std::string step_name) : step_name_(std::move(step_name)) {}
  ~Placer() { Join(); }

  void Add(size_t file, std::string_view content) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{file, content});
    }
    if (workers_.empty() && !inline_ && jobs_.size() >= kWorkersFrom) Start();
    if (!workers_.empty()) ready_.notify_one();
  }

  // Every placement, with the index of its file; the workers have ended.
  std::vector<std::pair<size_t, StepPlacement>> Finish() {
    Join();
    // Without workers the jobs are all still queued.
    for (const Job& job : jobs_) done_.emplace_back(job.file, PlaceStep(job.content, step_name_));
    jobs_.clear();
    return std::move(done_);
  }

 private:
  struct Job {
    size_t file;
    std::string_view content;
  };

  void Start() {
    const unsigned cores = std::thread::hardware_concurrency();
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

  void Work() {
    std::vector<Job> batch;
    std::vector<std::pair<size_t, StepPlacement>> placed;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!placed.empty()) {
          std::move(placed.begin(), placed.end(), std::back_inserter(done_));
          placed.clear();
        }
        ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        batch.clear();
        while (!jobs_.empty() && batch.size() < kBatch) {
          batch.push_back(jobs_.front());
          jobs_.pop_front();
        }
      }
      for (const Job& job : batch)
        placed.emplace_back(job.file, PlaceStep(job.content, step_name_));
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
  std::deque<Job> jobs_;                                // guarded by mutex_
  bool closed_ = false;                                 // guarded by mutex_
  std::vector<std::pair<size_t, StepPlacement>> done_;  // guarded by mutex_
  std::vector<std::thread> workers_;
  bool inline_ = false;  // no worker could start
};

SnapshotBuilder::SnapshotBuilder(std::shared_ptr<const NotificationStep> step,
                                 std::shared_ptr<const WorkflowSnapshot> previous)
    : step_(step ? std::move(step) : NotificationStep::BuiltIn()),
      previous_(previous && previous->notification_step() == step_ ? std::move(previous) : nullptr),
      snapshot_(std::make_unique<WorkflowSnapshot>()),
      placer_(std::make_unique<Placer>(step_->name())) {}

SnapshotBuilder::~SnapshotBuilder() = default;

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
  previous_suffix_ = previous_ ? previous_->FindSuffix(name) : std::nullopt;
  previous_action_.reset();
  snapshot_->longest_suffix_name_ = std::max(snapshot_->longest_suffix_name_, name.size());
  const auto children_end = static_cast<uint32_t>(snapshot_->actions_.size());
  snapshot_->suffixes_.push_back(
      WorkflowSnapshot::Directory{Store(name), static_cast<uint32_t>(name.size()), children_end});
}

void SnapshotBuilder::AddAction(std::string_view name) {
  previous_action_ =
      previous_suffix_ ? previous_->FindAction(*previous_suffix_, name) : std::nullopt;
  const auto children_end = static_cast<uint32_t>(snapshot_->files_.size());
  snapshot_->actions_.push_back(
      WorkflowSnapshot::Directory{Store(name), static_cast<uint32_t>(name.size()), children_end});
  ++snapshot_->suffixes_.back().children_end;
}

void SnapshotBuilder::AddFile(std::string_view name, std::string_view content) {
  const std::string_view stored_name = name.substr(0, 0xFFFF);
  const uint64_t sizes = static_cast<uint64_t>(content.size()) << 16 | stored_name.size();
  const char* data = Store(stored_name, content);
  snapshot_->files_.push_back(WorkflowSnapshot::File{data, sizes, {}});
  ++snapshot_->actions_.back().children_end;
  // A workflow that opts out is served as it is: nothing to place.
  if (OptsOut(content)) return;
  const size_t file = snapshot_->files_.size() - 1;
  if (previous_action_) {
    const std::optional<size_t> before = previous_->FindFile(*previous_action_, stored_name);
    if (before && previous_->content(*before) == content) {
      kept_.emplace_back(file, previous_->placement(*before));
      return;
    }
  }
  placer_->Add(file, {data + stored_name.size(), content.size()});
}

std::unique_ptr<WorkflowSnapshot> SnapshotBuilder::Finish() {
  WorkflowSnapshot& snapshot = *snapshot_;
  std::vector<std::pair<size_t, StepPlacement>> placements = placer_->Finish();
  std::move(kept_.begin(), kept_.end(), std::back_inserter(placements));
  kept_.clear();
  for (auto& [file, placement] : placements) {
    WorkflowSnapshot::Placement& packed = snapshot.files_[file].placement;
    packed.form = placement.form;
    packed.unplaced = placement.unplaced;
    packed.flags = (placement.crlf ? WorkflowSnapshot::kCrlf : 0) |
                   (placement.break_before ? WorkflowSnapshot::kBreakBefore : 0) |
                   (placement.optional_dependencies ? WorkflowSnapshot::kOptionalDependencies : 0);
    packed.indent = placement.indent;
    packed.body_indent = placement.body_indent;
    packed.offset = placement.offset;
    packed.name_number = placement.name_number;
    packed.depends_on_at = static_cast<uint32_t>(snapshot.depends_on_.size());
    packed.depends_on_size = static_cast<uint32_t>(placement.depends_on.size());
    snapshot.depends_on_ += placement.depends_on;
  }
  snapshot.depends_on_.shrink_to_fit();
  snapshot.notification_step_ = step_;
  snapshot.suffixes_.shrink_to_fit();
  snapshot.actions_.shrink_to_fit();
  snapshot.files_.shrink_to_fit();
  free_ = nullptr;
  free_size_ = 0;
  placer_ = std::make_unique<Placer>(step_->name());
  previous_.reset();
  previous_suffix_.reset();
  previous_action_.reset();
  return std::exchange(snapshot_, std::make_unique<WorkflowSnapshot>());
}

}  // namespace ciconfig::workflows
