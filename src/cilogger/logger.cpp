#include "cilogger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cilogger/json_handler.h"
#include "cilogger/output.h"
#include "cilogger/tree_handler.h"

namespace ciconfig::cilogger {
namespace {

std::shared_ptr<const Logger> MakeStdoutLogger(LogFormat format, HandlerOptions opts) {
  auto out = std::make_shared<FdOutput>(STDOUT_FILENO);
  if (format == LogFormat::kJson) {
    return std::make_shared<const Logger>(std::make_shared<JsonHandler>(opts, std::move(out)));
  }
  return std::make_shared<const Logger>(std::make_shared<TreeHandler>(opts, std::move(out)));
}

std::atomic<std::shared_ptr<const Logger>>& Slot() {
  static std::atomic<std::shared_ptr<const Logger>> slot{
      MakeStdoutLogger(LogFormat::kTree, HandlerOptions{})};
  return slot;
}

// Writes nothing: no level is enabled, so records are not even built.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(int) const override { return false; }
  ciconfig::Error Handle(const Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
};

}  // namespace

Logger Discard() { return Logger(std::make_shared<DiscardHandler>()); }

Logger Default() { return *Slot().load(std::memory_order_acquire); }

void SetDefault(Logger logger) {
  Slot().store(std::make_shared<const Logger>(std::move(logger)), std::memory_order_release);
}

std::optional<LogFormat> ParseLogFormat(std::string_view name) {
  if (name == "tree") return LogFormat::kTree;
  if (name == "json") return LogFormat::kJson;
  return std::nullopt;
}

void SetupLogger(LogFormat format) {
  const char* debug = std::getenv("PLUGIN_DEBUG");
  const char* no_color = std::getenv("NO_COLOR");
  HandlerOptions opts;
  opts.level = debug != nullptr && std::strcmp(debug, "true") == 0 ? kDebug : kInfo;
  opts.colour = no_color == nullptr || *no_color == '\0';
  Slot().store(MakeStdoutLogger(format, opts), std::memory_order_release);
}

void PlainLog(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Default().Info(line);
}

}  // namespace ciconfig::cilogger
