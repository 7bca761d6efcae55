#include "cilogger/output.h"

#include <unistd.h>

#include <cerrno>

namespace ciconfig::cilogger {
namespace {

constexpr size_t kKeptBufferBytes = 64 * 1024;

// The records of this thread's open batch, all for one output.
struct PendingRecords {
  int depth = 0;
  std::shared_ptr<Output> out;
  std::string text;
};
thread_local PendingRecords pending;
// The buffer of records written outside a batch.
thread_local std::string own;

void FlushPending() {
  if (pending.out && !pending.text.empty()) pending.out->WriteLine(pending.text);
  pending.out.reset();
  pending.text.clear();
  if (pending.text.capacity() > kKeptBufferBytes) std::string().swap(pending.text);
}

}  // namespace

void FdOutput::WriteLine(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

RecordBatch::RecordBatch() { ++pending.depth; }

RecordBatch::~RecordBatch() {
  if (--pending.depth == 0) FlushPending();
}

std::string& BeginRecord(const std::shared_ptr<Output>& out) {
  if (pending.depth == 0) return own;
  if (pending.out != out) {
    FlushPending();
    pending.out = out;
  }
  return pending.text;
}

void EndRecord(std::string& text, const std::shared_ptr<Output>& out) {
  // A batch collects the record; a long one writes as it goes rather than growing without
  // bound.
  if (&text == &pending.text && text.size() < kKeptBufferBytes) return;
  out->WriteLine(text);
  text.clear();
  // A huge record (a whole workflow at DEBUG) does not pin its memory to the thread.
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
}

}  // namespace ciconfig::cilogger
