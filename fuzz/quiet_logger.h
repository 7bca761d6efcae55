// Fuzz targets call code that logs on some paths; a fuzzing run keeps standard output for
// libFuzzer's own status lines, so records are dropped unrendered.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "cilogger/logger.h"

namespace ciconfig::fuzz {

class DiscardHandler : public cilogger::Handler {
 public:
  bool Enabled(int) const override { return false; }
  Error Handle(const cilogger::Record&) const override { return {}; }
  std::shared_ptr<const cilogger::Handler> WithAttrs(std::vector<cilogger::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const cilogger::Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
};

inline void SilenceLogger() {
  cilogger::SetDefault(cilogger::Logger(std::make_shared<DiscardHandler>()));
}

}  // namespace ciconfig::fuzz
