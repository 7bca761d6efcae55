// Structured logging: records with a time, a level, a message and ordered key/value
// attributes, rendered by a handler. One process-wide logger, installed by SetupLogger at
// start-up; derived loggers bind attributes. Thread-safe: loggers and handlers are immutable
// and shared freely between threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace ciconfig::cilogger {

// The four named levels; any other integer is a valid level as well.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// An attribute value: a text, an integer, a float or a truth value. An error is kept as its
// message text.
class Value {
 public:
  Value(std::string text) : v_(std::move(text)) {}         // NOLINT: implicit by design
  Value(std::string_view text) : v_(std::string(text)) {}  // NOLINT
  Value(const char* text) : v_(std::string(text)) {}       // NOLINT
  Value(bool b) : v_(b) {}                                 // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                                                     // NOLINT
  Value(const ciconfig::Error& e) : v_(e.message()) {}                           // NOLINT

  // The value's natural text form.
  std::string Format() const;

  const std::variant<std::string, int64_t, uint64_t, double, bool>& get() const { return v_; }

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool> v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// What every handler is made with.
struct HandlerOptions {
  int level = kInfo;  // the minimum level written
  // The tree's escape codes for colours and weights; without them its lines are plain text.
  // The JSON handler has none.
  bool colour = true;
};

// The handler interface: decides which levels are written and renders records.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual ciconfig::Error Handle(const Record& record) const = 0;
  // A new handler with `attrs` bound after the receiver's own; the receiver is unchanged.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

// Builds the attribute list from alternating keys and values.
namespace internal {
inline void AppendPairs(std::vector<Attr>&) {}
template <typename K, typename V, typename... Rest>
void AppendPairs(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest) {
  static_assert(std::is_convertible_v<K, std::string_view>, "attribute keys are texts");
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<V>(value))});
  AppendPairs(out, std::forward<Rest>(rest)...);
}
}  // namespace internal

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  // Logs `message` at `level` with alternating key/value arguments.
  template <typename... KV>
  void Log(int level, std::string_view message, KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key/value pairs");
    if (!handler_->Enabled(level)) return;
    Record record{std::chrono::system_clock::now(), level, std::string(message), {}};
    record.attrs.reserve(sizeof...(KV) / 2);
    internal::AppendPairs(record.attrs, std::forward<KV>(kv)...);
    (void)handler_->Handle(record);
  }
  template <typename... KV>
  void Debug(std::string_view message, KV&&... kv) const {
    Log(kDebug, message, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Info(std::string_view message, KV&&... kv) const {
    Log(kInfo, message, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Warn(std::string_view message, KV&&... kv) const {
    Log(kWarn, message, std::forward<KV>(kv)...);
  }
  template <typename... KV>
  void Error(std::string_view message, KV&&... kv) const {
    Log(kError, message, std::forward<KV>(kv)...);
  }

  // A logger whose records carry the given key/value pairs before their own attributes.
  template <typename... KV>
  Logger With(KV&&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "attributes come as key/value pairs");
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(KV) / 2);
    internal::AppendPairs(attrs, std::forward<KV>(kv)...);
    return Logger(handler_->WithAttrs(std::move(attrs)));
  }

  // A logger whose later attributes, bound or the records' own, belong to the group `name`
  // (nested in the JSON format; the tree prints them with their plain keys).
  Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
};

// The process-wide logger. Before SetupLogger it writes INFO and above to standard output.
Logger Default();
void SetDefault(Logger logger);

// A logger that writes nothing, for work whose standard output is the result itself.
Logger Discard();

// How records are written: the coloured tree for people, or one JSON object a line for log
// collectors.
enum class LogFormat { kTree, kJson };

// "tree" or "json"; nullopt for any other name.
std::optional<LogFormat> ParseLogFormat(std::string_view name);

// Installs the handler of `format` on standard output as the process-wide logger: DEBUG
// records are written only when PLUGIN_DEBUG is exactly "true"; the tree leaves its colours
// out when NO_COLOR is set to anything but the empty text.
void SetupLogger(LogFormat format = LogFormat::kTree);

// The plain-log bridge for libraries' diagnostic lines: one INFO record whose message is
// `line` without one trailing line feed, and no attributes.
void PlainLog(std::string_view line);

}  // namespace ciconfig::cilogger
