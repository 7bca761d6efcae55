#include "cilogger/tree_handler.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "cilogger/log_text.h"

namespace ciconfig::cilogger {
namespace {

constexpr std::string_view kGrey = "\033[90m";
constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kDim = "\033[2m";
constexpr size_t kKeptBufferBytes = 64 * 1024;

std::string_view LevelColour(int level) {
  switch (level) {
    case kDebug:
      return "\033[34m";
    case kWarn:
      return "\033[33m";
    case kError:
      return "\033[31m";
    default:
      return "\033[32m";
  }
}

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

void AppendHeader(std::string& line, const Record& record) {
  const std::string name = LevelName(record.level);
  line += kGrey;
  AppendClockTime(line, record.time);
  line += kReset;
  line += ' ';
  line += LevelColour(record.level);
  line += kBold;
  line += name;
  if (name.size() < 5) line.append(5 - name.size(), ' ');
  line += kReset;
  line += ' ';
  line += kBold;
  AppendLogText(line, record.message);
  line += kReset;
  line += '\n';
}

void AppendAttr(std::string& line, const Attr& attr, bool last) {
  line += "  ";
  line += kGrey;
  line += last ? "\u2514\u2500" : "\u251c\u2500";
  line += ' ';
  line += kReset;
  line += kDim;
  AppendLogText(line, attr.key);
  line += ':';
  line += kReset;
  line += ' ';
  if (const auto* text = std::get_if<std::string>(&attr.value.get())) {
    AppendLogText(line, *text);
  } else {
    AppendValue(line, attr.value);
  }
  line += kReset;
  line += '\n';
}

// The records of this thread's open batch, all for one output.
struct PendingRecords {
  int depth = 0;
  std::shared_ptr<Output> out;
  std::string text;
};
thread_local PendingRecords pending;

void FlushPending() {
  if (pending.out && !pending.text.empty()) pending.out->WriteLine(pending.text);
  pending.out.reset();
  pending.text.clear();
  if (pending.text.capacity() > kKeptBufferBytes) std::string().swap(pending.text);
}

}  // namespace

RecordBatch::RecordBatch() { ++pending.depth; }

RecordBatch::~RecordBatch() {
  if (--pending.depth == 0) FlushPending();
}

std::string Value::Format() const {
  std::string out;
  AppendValue(out, *this);
  return out;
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
  std::string line;
  line.reserve(64 + record.message.size());
  AppendHeader(line, record);
  return line;
}

std::string FormatAttr(const Attr& attr, bool last) {
  std::string line;
  AppendAttr(line, attr, last);
  return line;
}

TreeHandler::TreeHandler(HandlerOptions opts, std::shared_ptr<Output> out, std::vector<Attr> attrs)
    : opts_(opts), out_(std::move(out)), attrs_(std::move(attrs)) {}

bool TreeHandler::Enabled(int level) const { return level >= opts_.level; }

ciconfig::Error TreeHandler::Handle(const Record& record) const {
  // The whole record goes out in one write: its lines are never torn, and the lines of
  // records written at the same moment by other threads cannot interleave with them.
  // Rendered into a buffer of the thread's own that keeps its capacity between records.
  thread_local std::string own;
  const bool batched = pending.depth > 0;
  if (batched && pending.out != out_) {
    FlushPending();
    pending.out = out_;
  }
  std::string& text = batched ? pending.text : own;
  AppendHeader(text, record);
  const size_t total = attrs_.size() + record.attrs.size();
  size_t index = 0;
  for (const auto* list : {&attrs_, &record.attrs}) {
    for (const Attr& attr : *list) {
      ++index;
      AppendAttr(text, attr, index == total);
    }
  }
  // A batch collects the record; a long one writes as it goes rather than growing without
  // bound.
  if (batched && text.size() < kKeptBufferBytes) return {};
  out_->WriteLine(text);
  text.clear();
  // A huge record (a whole workflow at DEBUG) does not pin its memory to the thread.
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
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
