#include "log_capture.h"

namespace ciconfig::testing {

class LogCapture::Sink : public cilogger::Handler {
 public:
  explicit Sink(int min_level) : min_level_(min_level) {}
  bool Enabled(int level) const override { return level >= min_level_; }
  Error Handle(const cilogger::Record& record) const override {
    std::string line = record.level == cilogger::kDebug  ? "DEBUG"
                       : record.level == cilogger::kInfo ? "INFO"
                       : record.level == cilogger::kWarn ? "WARN"
                                                         : "ERROR";
    line += " " + record.message;
    for (const auto& attr : record.attrs) line += " " + attr.key + "=" + attr.value.Format();
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    return Error();
  }
  std::shared_ptr<const cilogger::Handler> WithAttrs(std::vector<cilogger::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const cilogger::Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  int min_level_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
};

LogCapture::LogCapture(int min_level)
    : previous_(cilogger::Default()), sink_(std::make_shared<Sink>(min_level)) {
  cilogger::SetDefault(cilogger::Logger(sink_));
}

LogCapture::~LogCapture() { cilogger::SetDefault(previous_); }

std::vector<std::string> LogCapture::Lines() const { return sink_->Lines(); }

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace ciconfig::testing
