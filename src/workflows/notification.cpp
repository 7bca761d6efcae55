#include "workflows/notification.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/quote.h"
#include "workflows/yaml_events.h"

namespace ciconfig::workflows {
namespace {

constexpr std::string_view kImage = CICONFIG_NOTIFY_IMAGE;
constexpr std::string_view kServerUrl = CICONFIG_NOTIFY_URL;

// Both settings are written as plain YAML scalars, so their form is checked when the service
// is built rather than discovered by the CI server.
constexpr bool IsPlainScalarSafe(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c == '#' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
  }
  return !text.empty();
}
static_assert(kImage.size() > 7 && kImage.ends_with(":latest") && IsPlainScalarSafe(kImage),
              "CICONFIG_NOTIFY_IMAGE must be an image reference ending in :latest");
static_assert(kServerUrl.starts_with("https://") && kServerUrl.size() > 8 &&
                  kServerUrl.find('/', 8) == std::string_view::npos &&
                  IsPlainScalarSafe(kServerUrl),
              "CICONFIG_NOTIFY_URL must be https://host with no path and no trailing slash");

constexpr std::string_view kPlaceholder = "{{ .workflowName }}";

// The built-in step, as a step file would hold it.
constexpr std::string_view kBuiltIn =
    "name: Send notification\n"
    "image: " CICONFIG_NOTIFY_IMAGE
    "\n"
    "pull: true\n"
    "when:\n"
    "  status: [\"failure\"]\n"
    "settings:\n"
    "  debug: true\n"
    "  ntfy_hostname: " CICONFIG_NOTIFY_URL
    "\n"
    "  ntfy_token:\n"
    "    from_secret: ntfy-token\n"
    "  message: \"Workflow '{{ .workflowName }}' is failed!\"\n"
    "  title: \"Workflow error\"\n"
    "  topic:\n"
    "    from_secret: ntfy-topic-name\n";

// A step file larger than this is no step.
constexpr size_t kMaxStepFileSize = 64 << 10;

std::string_view ScalarValue(const yaml_event_t& event) {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

bool HasProperties(const yaml_event_t& event) {
  switch (event.type) {
    case YAML_ALIAS_EVENT:
      return true;
    case YAML_SCALAR_EVENT:
      return event.data.scalar.anchor != nullptr || event.data.scalar.tag != nullptr;
    case YAML_SEQUENCE_START_EVENT:
      return event.data.sequence_start.anchor != nullptr ||
             event.data.sequence_start.tag != nullptr;
    case YAML_MAPPING_START_EVENT:
      return event.data.mapping_start.anchor != nullptr || event.data.mapping_start.tag != nullptr;
    default:
      return false;
  }
}

bool IsNullScalar(const yaml_event_t& event) {
  if (event.type != YAML_SCALAR_EVENT || event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
    return false;
  }
  const std::string_view value = ScalarValue(event);
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

std::vector<std::string> SplitAtPlaceholders(std::string_view value) {
  std::vector<std::string> segments;
  for (;;) {
    const size_t at = value.find(kPlaceholder);
    segments.emplace_back(value.substr(0, at));
    if (at == std::string_view::npos) break;
    value.remove_prefix(at + kPlaceholder.size());
  }
  return segments;
}

// A part of the step file that rendering replaces: its name line or a value with the
// placeholder, as byte offsets.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool name_line = false;
  std::vector<std::string> segments;
};

// What the reading of a step file found.
struct StepFile {
  std::string name;
  size_t first_key_at = 0;  // bytes
  size_t end = 0;           // bytes: where the step's mapping ends
  std::vector<Span> spans;
  std::vector<std::string> keys;  // the step's own keys, in order
};

// An open collection of the step file.
struct Open {
  bool mapping = false;
  bool expecting_key = true;
  std::string key;
  size_t key_line = 0;
  std::set<std::string> keys;
};

// Reads a step file (line ends LF only, ending with one), or says what is wrong with it.
Result<StepFile> ReadStepFile(const std::string& text) {
  YamlEvents events(text);
  const ByteOffsets offsets(text);
  StepFile step;
  std::vector<Open> open;
  size_t documents = 0;
  bool name_seen = false;
  bool when_seen = false;
  bool top_done = false;
  while (const yaml_event_t* event = events.Next()) {
    const yaml_event_type_t type = event->type;
    if (type == YAML_DOCUMENT_START_EVENT && ++documents > 1) {
      return Error("holds more than one YAML document; it must hold one step");
    }
    if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
      open.pop_back();
      if (open.empty()) {
        top_done = true;
        step.end = offsets.Of(event->start_mark.index);
      }
      continue;
    }
    if (type != YAML_SCALAR_EVENT && type != YAML_ALIAS_EVENT &&
        type != YAML_SEQUENCE_START_EVENT && type != YAML_MAPPING_START_EVENT) {
      continue;
    }
    if (HasProperties(*event)) {
      return Error("uses anchors, aliases or tags; a step placed among a workflow's own may not");
    }
    if (open.empty()) {
      if (top_done) return Error("holds more than one YAML document; it must hold one step");
      if (type != YAML_MAPPING_START_EVENT) {
        return Error(std::string("holds ") +
                     (type == YAML_SEQUENCE_START_EVENT ? "a sequence" : "a scalar") +
                     "; it must hold one step, a mapping");
      }
      if (event->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE) {
        return Error("holds a flow mapping ({...}); the step must be a block mapping");
      }
      open.emplace_back().mapping = true;
      continue;
    }
    Open& parent = open.back();
    const bool top = open.size() == 1;
    const bool is_key = parent.mapping && parent.expecting_key;
    const bool templated =
        type == YAML_SCALAR_EVENT && ScalarValue(*event).find(kPlaceholder) != std::string::npos;
    if (is_key) {
      const std::string key = type == YAML_SCALAR_EVENT ? std::string(ScalarValue(*event)) : "";
      if (templated) return Error("has " + std::string(kPlaceholder) + " in a key");
      if (type == YAML_SCALAR_EVENT && !parent.keys.insert(key).second) {
        return Error("holds the key " + Quote(key) + " twice");
      }
      if (top && step.keys.empty()) step.first_key_at = offsets.Of(event->start_mark.index);
      if (top) step.keys.push_back(key);
      if (top && key == "depends_on") {
        return Error("sets depends_on, which the service sets in workflows that use it");
      }
      parent.key = key;
      parent.key_line = event->start_mark.line;
    } else if (parent.mapping && top && parent.key == "name") {
      const std::string_view value = type == YAML_SCALAR_EVENT ? ScalarValue(*event) : "";
      if (type != YAML_SCALAR_EVENT || IsNullScalar(*event) || value.empty() ||
          value.find('\n') != std::string_view::npos ||
          event->start_mark.line != event->end_mark.line ||
          event->start_mark.line != parent.key_line || value.size() > 200) {
        return Error("has a name that is no text of one line (of at most 200 bytes)");
      }
      if (templated) return Error("has " + std::string(kPlaceholder) + " in its name");
      name_seen = true;
      step.name = value;
      // The name's line, whole, so that it can be replaced or left out.
      const size_t key_at = offsets.Of(event->start_mark.index);
      const size_t line_start = text.rfind('\n', key_at) + 1;
      const size_t line_end = text.find('\n', offsets.Of(event->end_mark.index));
      step.spans.push_back(Span{line_start, line_end + 1, true, {}});
    } else if (parent.mapping && top && parent.key == "when") {
      if (IsNullScalar(*event)) return Error("has an empty when");
      when_seen = true;
    }
    if (!is_key && templated) {
      const size_t begin = offsets.Of(event->start_mark.index);
      const size_t end = offsets.Of(event->end_mark.index);
      step.spans.push_back(Span{begin, end, false, SplitAtPlaceholders(ScalarValue(*event))});
    }
    if (parent.mapping) parent.expecting_key = !parent.expecting_key;
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      open.emplace_back().mapping = type == YAML_MAPPING_START_EVENT;
    }
  }
  if (const std::optional<YamlFault>& fault = events.fault()) {
    return Error("not valid YAML: " + fault->message + " (line " + std::to_string(fault->at.line) +
                 ", column " + std::to_string(fault->at.column) + ")");
  }
  if (step.keys.empty()) return Error("holds no step; it must hold one step, a mapping");
  if (!name_seen) return Error("has no name");
  if (!when_seen) {
    return Error("has no when: a step without one runs on every run, not only on failure");
  }
  std::sort(step.spans.begin(), step.spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return step;
}

// `text` with up to `indent` spaces removed at the start of each line; `at_line_start` tells
// whether the text begins a line.
std::string Unindent(std::string_view text, size_t indent, bool at_line_start) {
  std::string out;
  out.reserve(text.size());
  bool line_start = at_line_start;
  for (size_t i = 0; i < text.size(); ++i) {
    if (line_start) {
      size_t skipped = 0;
      while (skipped < indent && i < text.size() && text[i] == ' ') {
        ++i;
        ++skipped;
      }
      line_start = false;
      if (i == text.size()) break;
    }
    out += text[i];
    line_start = text[i] == '\n';
  }
  return out;
}

// The steps of a workflow's top-level `steps` collection, each as its keys, and the
// workflow's top-level keys; for the check of a step file placed into sample workflows.
struct Probed {
  std::vector<std::string> top_keys;
  std::vector<std::vector<std::string>> steps;
  std::vector<std::string> step_keys;  // the keys of the steps mapping
  std::string last_name;
};

std::optional<Probed> Probe(std::string_view text) {
  YamlEvents events(text);
  Probed probed;
  std::vector<Open> open;
  bool in_steps = false;
  while (const yaml_event_t* event = events.Next()) {
    const yaml_event_type_t type = event->type;
    if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
      if (open.size() == 2) in_steps = false;
      open.pop_back();
      continue;
    }
    if (type != YAML_SCALAR_EVENT && type != YAML_ALIAS_EVENT &&
        type != YAML_SEQUENCE_START_EVENT && type != YAML_MAPPING_START_EVENT) {
      continue;
    }
    if (!open.empty()) {
      Open& parent = open.back();
      const bool is_key = parent.mapping && parent.expecting_key;
      const std::string scalar =
          type == YAML_SCALAR_EVENT ? std::string(ScalarValue(*event)) : std::string();
      if (open.size() == 1 && is_key) probed.top_keys.push_back(scalar);
      if (open.size() == 1 && !is_key && parent.key == "steps") in_steps = true;
      if (in_steps && open.size() == 2 && is_key) probed.step_keys.push_back(scalar);
      if (in_steps && open.size() == 2 && !is_key) probed.steps.emplace_back();
      if (in_steps && open.size() == 3 && is_key) probed.steps.back().push_back(scalar);
      if (in_steps && open.size() == 3 && !is_key && parent.key == "name") {
        probed.last_name = scalar;
      }
      if (is_key) parent.key = scalar;
      if (parent.mapping) parent.expecting_key = !parent.expecting_key;
    }
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      open.emplace_back().mapping = type == YAML_MAPPING_START_EVENT;
    }
  }
  if (events.fault()) return std::nullopt;
  return probed;
}

// Places `step` into sample workflows, in every form, and reads them back: the step must come
// out as one more step with its own keys, the workflows' other keys unchanged.
Error CheckPlaces(const NotificationStep& step, const std::vector<std::string>& keys) {
  const std::string probe_name = "probe \"it's\" {x}\n\\";
  StepPlacement appended;
  StepPlacement item{.form = StepForm::kSequenceItem,
                     .indent = 2,
                     .body_indent = 4,
                     .name_number = 2,
                     .depends_on = "[a, {name: b, optional: true}]"};
  StepPlacement entry = item;
  entry.form = StepForm::kMappingEntry;
  StepPlacement flush = item;
  flush.indent = 0;
  flush.body_indent = 2;
  flush.crlf = true;
  const std::string sequence = "steps:\n  - name: a\n    image: x\n";
  const std::string flush_sequence = "steps:\r\n- name: a\r\n  image: x\r\n";
  const std::string mapping = "steps:\n  a:\n    image: x\n";
  const std::string services = "services:\n  - name: s\n    image: y\n";
  struct Sample {
    std::string text;
    bool mapping_form;
    bool dependent;
  };
  const Sample samples[] = {
      {sequence + "\n" + step.Render(probe_name, appended), false, false},
      {sequence + step.Render(probe_name, item) + services, false, true},
      {flush_sequence + step.Render(probe_name, flush) + "services: {}\r\n", false, true},
      {mapping + step.Render(probe_name, entry) + services, true, true},
  };
  for (const Sample& sample : samples) {
    const std::optional<Probed> probed = Probe(sample.text);
    std::vector<std::string> want = keys;
    if (sample.mapping_form) want.erase(std::find(want.begin(), want.end(), "name"));
    if (sample.dependent) want.push_back("depends_on");
    const bool ok = probed && probed->steps.size() == 2 && probed->steps.back() == want &&
                    probed->top_keys.front() == "steps" &&
                    (!sample.mapping_form ||
                     probed->step_keys == std::vector<std::string>{"a", step.name() + " (2)"}) &&
                    (sample.mapping_form ||
                     probed->last_name == (sample.dependent ? step.name() + " (2)" : step.name()));
    if (!ok) {
      return Error("does not come out as one step when placed into a workflow:\n" + sample.text);
    }
  }
  return Error();
}

std::optional<std::string> ReadWhole(const std::string& path, int& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Past the limit it is no step; reading on would only cost memory.
    if (text.size() > kMaxStepFileSize) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

std::shared_ptr<const NotificationStep> NotificationStep::BuiltIn() {
  static const std::shared_ptr<const NotificationStep> kStep = [] {
    Result<std::shared_ptr<const NotificationStep>> step = Parse(kBuiltIn, "the built-in step");
    // The text is fixed and checked by the tests; a fault in it is a fault of the build.
    if (!step.ok()) std::abort();
    return step.value();
  }();
  return kStep;
}

Result<std::shared_ptr<const NotificationStep>> NotificationStep::Load(const std::string& path) {
  int err = 0;
  std::optional<std::string> text = ReadWhole(path, err);
  if (!text) return SystemError("read", path, err);
  return Parse(*text, path);
}

Result<std::shared_ptr<const NotificationStep>> NotificationStep::Parse(std::string_view text,
                                                                        std::string_view source) {
  const auto fail = [&](const Error& error) {
    return Error(std::string(source) + ": " + error.message());
  };
  if (text.size() > kMaxStepFileSize) {
    return fail(Error("larger than " + std::to_string(kMaxStepFileSize >> 10) +
                      " KiB, more than a step holds"));
  }
  // Line ends are the workflow's when the step is placed: LF here.
  std::string normal;
  normal.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\r') return fail(Error("has line breaks other than LF and CR LF"));
    normal += text[i];
  }
  if (!normal.empty() && normal.back() != '\n') normal += '\n';
  Result<StepFile> read = ReadStepFile(normal);
  if (!read.ok()) return fail(read.error());
  const StepFile& file = read.value();

  auto step = std::shared_ptr<NotificationStep>(new NotificationStep());
  step->name_ = file.name;
  const size_t base = file.first_key_at;
  const size_t line_start = normal.rfind('\n', base == 0 ? 0 : base - 1);
  const size_t begin = base == 0 || line_start == std::string::npos ? 0 : line_start + 1;
  for (size_t i = begin; i < base; ++i) {
    if (normal[i] != ' ') return fail(Error("has text before its first key on that key's line"));
  }
  const size_t indent = base - begin;
  // The step's text ends with its last line that is not blank.
  size_t end = std::min(file.end, normal.size());
  if (end > begin) {
    const size_t last = normal.find_last_not_of(" \t\n", end - 1);
    if (last != std::string::npos && last >= begin) end = normal.find('\n', last) + 1;
  }
  size_t cursor = begin;
  const auto text_piece = [&](size_t to) {
    if (to <= cursor) return;
    const bool at_line_start = cursor == 0 || normal[cursor - 1] == '\n';
    step->pieces_.push_back(
        Piece{Piece::Kind::kText,
              Unindent(std::string_view(normal).substr(cursor, to - cursor), indent, at_line_start),
              {},
              false});
  };
  for (const Span& span : file.spans) {
    text_piece(span.begin);
    if (span.name_line) {
      step->pieces_.push_back(
          Piece{Piece::Kind::kNameLine,
                Unindent(std::string_view(normal).substr(span.begin, span.end - span.begin), indent,
                         true),
                {},
                false});
    } else {
      const bool block = span.end > span.begin && normal[span.end - 1] == '\n';
      step->pieces_.push_back(Piece{Piece::Kind::kTemplate, "", span.segments, block});
    }
    cursor = std::max(cursor, span.end);
  }
  text_piece(std::max(end, cursor));
  if (Error error = CheckPlaces(*step, file.keys)) return fail(error);
  return std::shared_ptr<const NotificationStep>(std::move(step));
}

std::string NotificationStep::Body(std::string_view workflow_name,
                                   const StepPlacement& placement) const {
  std::string body;
  for (const Piece& piece : pieces_) {
    switch (piece.kind) {
      case Piece::Kind::kText:
        body += piece.text;
        break;
      case Piece::Kind::kNameLine:
        if (placement.form == StepForm::kMappingEntry) break;
        if (placement.name_number == 0) {
          body += piece.text;
        } else {
          body += "name: " + ScalarText(StepName(name_, placement.name_number)) + "\n";
        }
        break;
      case Piece::Kind::kTemplate:
        body += '"';
        for (size_t i = 0; i < piece.segments.size(); ++i) {
          if (i > 0) AppendDoubleQuoted(body, workflow_name);
          AppendDoubleQuoted(body, piece.segments[i]);
        }
        body += '"';
        if (piece.ends_line) body += '\n';
        break;
    }
  }
  if (!body.empty() && body.back() != '\n') body += '\n';
  if (!placement.depends_on.empty()) body += "depends_on: " + placement.depends_on + "\n";
  return body;
}

std::string NotificationStep::Render(std::string_view workflow_name,
                                     const StepPlacement& placement) const {
  const std::string body = Body(workflow_name, placement);
  const bool appended = placement.form == StepForm::kAppended;
  const std::string_view eol = placement.crlf && !appended ? "\r\n" : "\n";
  const size_t indent = appended ? 2 : placement.indent;
  const size_t body_indent = appended ? 4 : placement.body_indent;
  std::string out;
  out.reserve(body.size() + body.size() / 2 + 64);
  if (appended) out += '\n';
  if (!appended && placement.break_before) out += eol;
  if (placement.form == StepForm::kMappingEntry) {
    out.append(indent, ' ');
    out += ScalarText(StepName(name_, placement.name_number));
    out += ':';
    out += eol;
  }
  bool first = placement.form != StepForm::kMappingEntry;
  for (size_t at = 0; at < body.size();) {
    const size_t newline = body.find('\n', at);
    const std::string_view line = std::string_view(body).substr(at, newline - at);
    if (first) {
      out.append(indent, ' ');
      out += "- ";
      first = false;
    } else if (!line.empty()) {
      out.append(body_indent, ' ');
    }
    out += line;
    out += eol;
    at = newline + 1;
  }
  return out;
}

Result<std::shared_ptr<const NotificationStep>> StepOfOption(const std::string& path) {
  if (path.empty()) return NotificationStep::BuiltIn();
  Result<std::shared_ptr<const NotificationStep>> step = NotificationStep::Load(path);
  if (!step.ok()) return step.error().WithPrefix("--notification-step: ");
  return step;
}

Result<std::string> GenerateNotification(std::string_view workflow_name) {
  return NotificationStep::BuiltIn()->Render(workflow_name, StepPlacement{});
}

bool OptsOut(std::string_view content) { return content.starts_with("# nonotify"); }

std::string WorkflowName(std::string_view file_name) {
  constexpr std::string_view kYaml = ".yaml";
  if (file_name.ends_with(kYaml)) file_name.remove_suffix(kYaml.size());
  return std::string(file_name);
}

}  // namespace ciconfig::workflows
