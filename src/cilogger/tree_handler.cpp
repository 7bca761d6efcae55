#include "cilogger/tree_handler.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

namespace ciconfig::cilogger {
namespace {

constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kDim = "\033[2m";

std::string_view LevelColour(int level) {
  switch (level) {
    case kDebug: return "\033[34m";
    case kWarn: return "\033[33m";
    case kError: return "\033[31m";
    default: return "\033[32m";
  }
}

std::string ClockTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

// Shortest round-trip form; plain notation for decimal exponents -4 to 5, else d.ddde±XX.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exponent = 0;
  const size_t e = s.find('e');
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

std::string Value::Format() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v_);
}

void FdOutput::WriteLine(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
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

std::string FormatHeader(const Record& record) {
  std::string name = LevelName(record.level);
  if (name.size() < 5) name.append(5 - name.size(), ' ');
  std::string line;
  line.reserve(64 + record.message.size());
  line += kGrey;
  line += ClockTime(record.time);
  line += kReset;
  line += ' ';
  line += LevelColour(record.level);
  line += kBold;
  line += name;
  line += kReset;
  line += ' ';
  line += kBold;
  line += record.message;
  line += kReset;
  line += '\n';
  return line;
}

std::string FormatAttr(const Attr& attr, bool last) {
  std::string line = "  ";
  line += kGrey;
  line += last ? "\u2514\u2500" : "\u251c\u2500";
  line += ' ';
  line += kReset;
  line += kDim;
  line += attr.key;
  line += ':';
  line += kReset;
  line += ' ';
  line += attr.value.Format();
  line += kReset;
  line += '\n';
  return line;
}

TreeHandler::TreeHandler(HandlerOptions opts, std::shared_ptr<Output> out,
                         std::vector<Attr> attrs)
    : opts_(opts), out_(std::move(out)), attrs_(std::move(attrs)) {}

bool TreeHandler::Enabled(int level) const { return level >= opts_.level; }

ciconfig::Error TreeHandler::Handle(const Record& record) const {
  // The whole record goes out in one write: its lines are never torn, and the lines of
  // records written at the same moment by other threads cannot interleave with them.
  std::string text = FormatHeader(record);
  const size_t total = attrs_.size() + record.attrs.size();
  size_t index = 0;
  for (const auto* list : {&attrs_, &record.attrs}) {
    for (const Attr& attr : *list) {
      ++index;
      text += FormatAttr(attr, index == total);
    }
  }
  out_->WriteLine(text);
  return {};
}

std::shared_ptr<const Handler> TreeHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> combined = attrs_;
  combined.insert(combined.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return std::make_shared<TreeHandler>(opts_, out_, std::move(combined));
}

std::shared_ptr<const Handler> TreeHandler::WithGroup(std::string_view) const {
  return shared_from_this();
}

}  // namespace ciconfig::cilogger
