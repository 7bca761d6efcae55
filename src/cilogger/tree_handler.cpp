#include "cilogger/tree_handler.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cilogger/log_text.h"

namespace ciconfig::cilogger {
namespace {

// The escape codes of the tree; all empty for plain text.
struct Palette {
  std::string_view grey, reset, bold, dim, blue, yellow, red, green;

  std::string_view LevelColour(int level) const {
    switch (level) {
      case kDebug:
        return blue;
      case kWarn:
        return yellow;
      case kError:
        return red;
      default:
        return green;
    }
  }
};
constexpr Palette kColours{"\033[90m", "\033[0m",  "\033[1m",  "\033[2m",
                           "\033[34m", "\033[33m", "\033[31m", "\033[32m"};
constexpr Palette kPlain{};

// The palette as a template argument: its codes are appended with lengths known when
// compiling, which keeps the copies inline.
template <bool kColour>
constexpr const Palette& kPaletteOf = kColour ? kColours : kPlain;

// Appends the local wall-clock time hh:mm:ss. The text of the last second is kept per
// thread, so records of the same second skip the time-zone conversion.
void AppendClockTime(std::string& out, std::chrono::system_clock::time_point t) {
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[16];
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cached_secs) {
    std::tm local{};
    localtime_r(&secs, &local);
    std::snprintf(cached, sizeof cached, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                  local.tm_sec);
    cached_secs = secs;
  }
  out.append(cached, 8);
}

// Shortest round-trip form; plain notation for decimal exponents -4 to 5, else d.ddde±XX.
void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exponent = 0;
  const size_t e = s.find('e');
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent > 5) {
    out += s;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fixed.ptr - buf);
}

template <typename Integer>
void AppendInteger(std::string& out, Integer i) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
  out.append(buf, end);
}

void AppendValue(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { out += s; }
    void operator()(int64_t i) const { AppendInteger(out, i); }
    void operator()(uint64_t u) const { AppendInteger(out, u); }
    void operator()(double d) const { AppendFloat(out, d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
  };
  std::visit(Visitor{out}, value.get());
}

template <bool kColour>
void AppendHeader(std::string& line, const Record& record) {
  constexpr const Palette& p = kPaletteOf<kColour>;
  const std::string name = LevelName(record.level);
  line += p.grey;
  AppendClockTime(line, record.time);
  line += p.reset;
  line += ' ';
  line += p.LevelColour(record.level);
  line += p.bold;
  line += name;
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  line += p.reset;
  line += ' ';
  line += p.bold;
  AppendLogText(line, record.message);
  line += p.reset;
  line += '\n';
}

template <bool kColour>
void AppendAttr(std::string& line, const Attr& attr, bool last) {
  constexpr const Palette& p = kPaletteOf<kColour>;
  line += "  ";
  line += p.grey;
  line += last ? "\u2514\u2500" : "\u251c\u2500";
  line += ' ';
  line += p.reset;
  line += p.dim;
  AppendLogText(line, attr.key);
  line += ':';
  line += p.reset;
  line += ' ';
  if (const auto* text = std::get_if<std::string>(&attr.value.get())) {
    AppendLogText(line, *text);
  } else {
    AppendValue(line, attr.value);
  }
  line += p.reset;
  line += '\n';
}

}  // namespace

std::string Value::Format() const {
  std::string out;
  AppendValue(out, *this);
  return out;
}

std::string LevelName(int level) {
  auto with_delta = [](const char* name, int delta) {
    std::string out = name;
    if (delta > 0) out += "+" + std::to_string(delta);
    if (delta < 0) out += std::to_string(delta);
    return out;
  };
  if (level < kInfo) return with_delta("DEBUG", level - kDebug);
  if (level < kWarn) return with_delta("INFO", level - kInfo);
  if (level < kError) return with_delta("WARN", level - kWarn);
  return with_delta("ERROR", level - kError);
}

std::string FormatHeader(const Record& record, bool colour) {
  std::string line;
  line.reserve(64 + record.message.size());
  colour ? AppendHeader<true>(line, record) : AppendHeader<false>(line, record);
  return line;
}

std::string FormatAttr(const Attr& attr, bool last, bool colour) {
  std::string line;
  colour ? AppendAttr<true>(line, attr, last) : AppendAttr<false>(line, attr, last);
  return line;
}

TreeHandler::TreeHandler(HandlerOptions opts, std::shared_ptr<Output> out, std::vector<Attr> attrs)
    : opts_(opts), out_(std::move(out)), attrs_(std::move(attrs)) {}

bool TreeHandler::Enabled(int level) const { return level >= opts_.level; }

template <bool kColour>
void TreeHandler::Render(std::string& text, const Record& record) const {
  AppendHeader<kColour>(text, record);
  const size_t total = attrs_.size() + record.attrs.size();
  size_t index = 0;
  for (const auto* list : {&attrs_, &record.attrs}) {
    for (const Attr& attr : *list) {
      ++index;
      AppendAttr<kColour>(text, attr, index == total);
    }
  }
}

ciconfig::Error TreeHandler::Handle(const Record& record) const {
  std::string& text = BeginRecord(out_);
  opts_.colour ? Render<true>(text, record) : Render<false>(text, record);
  EndRecord(text, out_);
  return {};
}

std::shared_ptr<const Handler> TreeHandler::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs_.empty()) return std::make_shared<TreeHandler>(opts_, out_, std::move(attrs));
  std::vector<Attr> combined = attrs_;
  combined.insert(combined.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return std::make_shared<TreeHandler>(opts_, out_, std::move(combined));
}

std::shared_ptr<const Handler> TreeHandler::WithGroup(std::string_view) const {
  return shared_from_this();
}

}  // namespace ciconfig::cilogger
