#include "cilogger/json_handler.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "cilogger/log_text.h"
#include "cilogger/tree_handler.h"

namespace ciconfig::cilogger {
namespace {

// Appends the UTC time as RFC 3339 with milliseconds, 2025-06-01T10:15:02.123Z. The text of
// the last second is kept per thread, so records of the same second skip the conversion.
void AppendUtcTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[32];
  thread_local int cached_size = 0;
  const auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  if (whole != cached_secs) {
    std::tm utc{};
    gmtime_r(&whole, &utc);
    cached_size =
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cached_secs = whole;
  }
  out.append(cached, static_cast<size_t>(cached_size));
  const int ms = static_cast<int>(millis.count());
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  AppendJsonText(out, text);
  out += '"';
}

template <typename Number>
void AppendNumber(std::string& out, Number n) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void AppendJsonValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendString(out, s); }
    void operator()(int64_t i) const { AppendNumber(out, i); }
    void operator()(uint64_t u) const { AppendNumber(out, u); }
    void operator()(double d) const {
      // JSON has no such numbers; a string keeps the member, and its type tells it apart.
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        // The shortest form that reads back as the same number, and always as a float:
        // a collector that met 200 first would take the field for an integer.
        const size_t at = out.size();
        AppendNumber(out, d);
        if (out.find_first_of(".e", at) == std::string::npos) out += ".0";
      }
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
  };
  std::visit(Visitor{out}, value.get());
}

// "key":value
void AppendKeyValue(std::string& out, const Attr& attr) {
  AppendString(out, attr.key);
  out += ':';
  AppendJsonValue(out, attr.value);
}

}  // namespace

JsonHandler::JsonHandler(HandlerOptions opts, std::shared_ptr<Output> out)
    : opts_(opts), out_(std::move(out)), levels_(1) {}

bool JsonHandler::Enabled(int level) const { return level >= opts_.level; }

ciconfig::Error JsonHandler::Handle(const Record& record) const {
  std::string& text = BeginRecord(out_);
  text += "{\"time\":\"";
  AppendUtcTime(text, record.time);
  text += "\",\"level\":\"";
  text += LevelName(record.level);
  text += "\",\"msg\":";
  AppendString(text, record.message);

  // Groups open down to the deepest one that holds a member; the record's own attributes
  // belong to the innermost group.
  const size_t innermost = levels_.size() - 1;
  size_t deepest = record.attrs.empty() ? 0 : innermost;
  for (size_t i = innermost; i > deepest; --i) {
    if (!levels_[i].members.empty()) {
      deepest = i;
      break;
    }
  }
  // Whether the object being written has no member yet: its first member takes no comma.
  bool empty = false;
  for (size_t i = 0; i <= deepest; ++i) {
    const Level& level = levels_[i];
    if (i > 0) {
      if (!empty) text += ',';
      AppendString(text, level.name);
      text += ":{";
      empty = true;
    }
    if (!level.members.empty()) {
      text.append(level.members, empty ? 1 : 0);
      empty = false;
    }
    if (i != innermost) continue;
    for (const Attr& attr : record.attrs) {
      if (!empty) text += ',';
      AppendKeyValue(text, attr);
      empty = false;
    }
  }
  text.append(deepest, '}');
  text += "}\n";
  EndRecord(text, out_);
  return {};
}

std::shared_ptr<const Handler> JsonHandler::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return shared_from_this();
  auto derived = std::make_shared<JsonHandler>(*this);
  for (const Attr& attr : attrs) {
    std::string& members = derived->levels_.back().members;
    members += ',';
    AppendKeyValue(members, attr);
  }
  return derived;
}

std::shared_ptr<const Handler> JsonHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto derived = std::make_shared<JsonHandler>(*this);
  derived->levels_.push_back(Level{std::string(name), {}});
  return derived;
}

}  // namespace ciconfig::cilogger
