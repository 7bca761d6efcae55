// Captures the records of the process-wide logger for one test, each rendered as one line
// "LEVEL message key=value ...". Restores the previous logger when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::testing {

class LogCapture {
 public:
  explicit LogCapture(int min_level = cilogger::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records captured so far, in the order written (from any thread).
  std::vector<std::string> Lines() const;
  // Forgets the records captured so far.
  void Clear();

 private:
  class Sink;
  cilogger::Logger previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ciconfig::testing
