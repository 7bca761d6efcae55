// Where the handlers' rendered records go, and how each reaches it whole: every record is
// rendered into a buffer and handed to its Output with one call, so its lines never tear and
// never interleave with those of records written at the same moment by other threads.
// Outputs are shared between handlers and threads; RecordBatch and the record buffers belong
// to the thread that uses them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ciconfig::cilogger {

// Where rendered records go; each call receives the whole lines of one record (or of a
// batch of records).
class Output {
 public:
  virtual ~Output() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes each record to a file descriptor with one write call, unbuffered; errors are ignored.
class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
};

// While one lives on a thread, the records that thread writes are collected and written
// with one call when it ends: for records that belong together, such as those of one
// request, at the cost of one write instead of one each. Records still never interleave
// with those of other threads. Nested batches join the outermost one. A batch that grows
// long is written as it goes. Meant for short stretches of work that do not wait; destroyed
// on the thread that made it.
class RecordBatch {
 public:
  RecordBatch();
  ~RecordBatch();
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
};

// How a handler writes one record: BeginRecord gives the buffer to render it into (this
// thread's open batch, or a buffer of the thread's own that keeps its capacity between
// records), EndRecord hands it to `out` unless a batch collects it.
std::string& BeginRecord(const std::shared_ptr<Output>& out);
void EndRecord(std::string& text, const std::shared_ptr<Output>& out);

}  // namespace ciconfig::cilogger
