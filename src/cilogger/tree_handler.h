// The tree handler: one coloured header line per record, then one line per attribute drawn
// as the branches of a tree. The message, keys and text values are written as AppendLogText
// says, so the only line feeds and escape codes in the output are the handler's own.
// Immutable; each record is written with a single write call, so its lines never tear and
// never interleave with those of concurrent records.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::cilogger {

struct HandlerOptions {
  int level = kInfo;  // the minimum level written
};

// Where rendered records go; each call receives the whole lines of one record.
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

// While one lives on a thread, the records that thread writes through tree handlers are
// collected and written with one call when it ends: for records that belong together, such
// as those of one request, at the cost of one write instead of one each. Records still
// never interleave with those of other threads. Nested batches join the outermost one.
// A batch that grows long is written as it goes. Meant for short stretches of work that
// do not wait; destroyed on the thread that made it.
class RecordBatch {
 public:
  RecordBatch();
  ~RecordBatch();
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
};

class TreeHandler : public Handler {
 public:
  TreeHandler(HandlerOptions opts, std::shared_ptr<Output> out, std::vector<Attr> attrs = {});

  bool Enabled(int level) const override;
  ciconfig::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  HandlerOptions opts_;
  std::shared_ptr<Output> out_;
  std::vector<Attr> attrs_;
};

// The level's name: DEBUG, INFO, WARN or ERROR, with the signed distance from the base of its
// band appended when the level is not exactly a named one (INFO+2, DEBUG-2, ERROR+1).
std::string LevelName(int level);

// The header line of a record, line feed included.
std::string FormatHeader(const Record& record);

// One attribute line, line feed included; `last` selects the closing branch.
std::string FormatAttr(const Attr& attr, bool last);

}  // namespace ciconfig::cilogger
