// Captures the records of the process-wide logger while in scope, as "LEVEL message k=v"
// lines, and restores the previous logger afterwards. Test-thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::testing {

// Installs a handler of its own as the default logger and keeps the one it replaced for the
// destructor to put back. The handler and this object share one vector through a shared_ptr, so a
// record shows in lines() as soon as it is handled, and Clear() empties what both see.
class LogCapture {
 public:
  LogCapture() : previous_(cilogger::Default()) {
    cilogger::SetDefault(cilogger::Logger(std::make_shared<Capture>(lines_)));
  }
  ~LogCapture() { cilogger::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return *lines_; }
  void Clear() { lines_->clear(); }

 private:
  class Capture : public cilogger::Handler {
   public:
    explicit Capture(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
    bool Enabled(int) const override { return true; }
    Error Handle(const cilogger::Record& record) const override {
      // A level other than debug, info or warn is written as ERROR. A warning "removed" with the
      // attribute path=/x becomes "WARN removed path=/x".
      std::string line = record.level == cilogger::kDebug  ? "DEBUG"
                         : record.level == cilogger::kInfo ? "INFO"
                         : record.level == cilogger::kWarn ? "WARN"
                                                           : "ERROR";
      line += " " + record.message;
      for (const auto& attr : record.attrs) line += " " + attr.key + "=" + attr.value.Format();
      lines_->push_back(line);
      return Error();
    }
    // The given attributes are dropped and the same handler goes on collecting. shared_from_this()
    // needs a shared_ptr owner, which make_shared in the constructor provides.
    std::shared_ptr<const cilogger::Handler> WithAttrs(std::vector<cilogger::Attr>) const override {
      return shared_from_this();
    }
    std::shared_ptr<const cilogger::Handler> WithGroup(std::string_view) const override {
      return shared_from_this();
    }

   private:
    std::shared_ptr<std::vector<std::string>> lines_;
  };

  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  cilogger::Logger previous_;
};

}  // namespace ciconfig::testing
