#include "workflows/placement.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "workflows/yaml_events.h"

namespace ciconfig::workflows {
namespace {

// The most columns an indentation may have for the step to be placed at it.
constexpr size_t kMaxIndent = 1000;

std::string_view ScalarValue(const yaml_event_t& event) {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

std::string_view AnchorOf(const yaml_event_t& event) {
  const yaml_char_t* anchor = nullptr;
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      anchor = event.data.scalar.anchor;
      break;
    case YAML_SEQUENCE_START_EVENT:
      anchor = event.data.sequence_start.anchor;
      break;
    case YAML_MAPPING_START_EVENT:
      anchor = event.data.mapping_start.anchor;
      break;
    default:
      break;
  }
  return anchor == nullptr ? std::string_view() : reinterpret_cast<const char*>(anchor);
}

// A scalar that the CI server's YAML reader takes for null: empty and plain, or one of the
// words of the core schema, or tagged so.
bool IsNull(const yaml_event_t& event) {
  const auto* tag = reinterpret_cast<const char*>(event.data.scalar.tag);
  if (tag != nullptr) return std::string_view(tag) == "tag:yaml.org,2002:null";
  if (event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  const std::string_view value = ScalarValue(event);
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// What the CI server's workflow reader learns of a step from its mapping.
struct StepFacts {
  std::string name;
  bool named = false;
  bool conditional = false;  // a `when`
  bool dependent = false;    // a `depends_on`
  // Step names that its `depends_on` names.
  std::vector<std::string> depends_on_names;
};

// A node, as far as the steps care: a scalar's text, a mapping's step facts (its merges
// resolved), a sequence's items as steps and its scalar items.
struct Value {
  enum class Kind { kNull, kScalar, kMapping, kSequence, kUnknown } kind = Kind::kUnknown;
  std::string text;
  StepFacts step;
  std::vector<StepFacts> steps;
  std::vector<std::string> texts;
  // A sequence's items that are sequences, their items in order.
  std::vector<StepFacts> nested;
  // A mapping whose only key is "<<" with sequences for its value: in a sequence it stands for
  // their items (a sequence merge, which the CI server's reader performs).
  bool splices = false;
};

// The role of a mapping's current key, for its value.
enum class KeyRole { kOther, kName, kWhen, kDependsOn, kMerge, kSteps };

// An open collection.
struct Frame {
  bool mapping = false;
  bool flow = false;
  // The workflow's top-level mapping, its `steps` collection.
  bool top = false;
  bool steps = false;
  // Whether the parent wants this sequence's items.
  bool collect = false;
  // The value of an entry of the steps mapping: where its first key stands is where the
  // entry's keys do.
  bool steps_entry_value = false;
  std::string anchor;

  // A mapping: the key being read and what its value is for; the explicit keys; the merged
  // mappings, first one first; the spliced items of a sequence merge.
  bool expecting_key = true;
  KeyRole role = KeyRole::kOther;
  std::string key;
  size_t pairs = 0;
  size_t merge_pairs = 0;
  StepFacts own;
  bool explicit_name = false;
  bool explicit_when = false;
  bool explicit_depends_on = false;
  std::vector<StepFacts> merged;
  std::vector<StepFacts> spliced;
  bool splice_only = true;

  // A sequence's items.
  std::vector<StepFacts> steps_items;
  std::vector<std::string> texts;
  std::vector<StepFacts> nested;
};

// The step that a sequence item or a mapping value stands for.
StepFacts StepOf(const Value& value) {
  return value.kind == Value::Kind::kMapping ? value.step : StepFacts{};
}

// Line breaks that YAML knows besides LF and CR LF (a lone CR, NEL, LS, PS) would make the
// lines that the placement counts differ from the parser's.
bool HasOtherLineBreaks(std::string_view text) {
  for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') return true;
  }
  return text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

size_t LineStart(std::string_view text, size_t at, size_t content_start) {
  const size_t newline = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return newline == std::string_view::npos ? content_start : newline + 1;
}

// The column of the byte at `at` when only spaces stand before it on its line.
std::optional<size_t> SpacesBefore(std::string_view text, size_t at, size_t content_start) {
  const size_t start = LineStart(text, at, content_start);
  if (at < start) return std::nullopt;
  for (size_t i = start; i < at; ++i) {
    if (text[i] != ' ') return std::nullopt;
  }
  return at - start;
}

// Whether a block scalar starting at `at` keeps its trailing line breaks ("|+", ">2+"): then
// blank lines after it belong to it.
bool KeepsTrailingBreaks(std::string_view text, size_t at) {
  while (at < text.size() && text[at] != '|' && text[at] != '>' && text[at] != '\n') ++at;
  if (at >= text.size() || text[at] == '\n') return false;
  for (++at; at < text.size() &&
             (text[at] == '+' || text[at] == '-' || (text[at] >= '0' && text[at] <= '9'));
       ++at) {
    if (text[at] == '+') return true;
  }
  return false;
}

// Reads the first document of a workflow and gathers what the placement needs.
class Reading {
 public:
  explicit Reading(std::string_view text) : text_(text) {}

  // Unplaced::kNo when a `steps` block collection was found.
  Unplaced Read() {
    YamlEvents events(text_);
    bool in_document = false;
    while (const yaml_event_t* event = events.Next()) {
      if (event->type == YAML_DOCUMENT_START_EVENT) {
        in_document = true;
        continue;
      }
      // The CI server reads the first document alone.
      if (event->type == YAML_DOCUMENT_END_EVENT) break;
      if (!in_document) continue;
      Event(*event);
      if (refused_ != Unplaced::kNo) return refused_;
    }
    if (events.fault()) return Unplaced::kUnreadable;
    if (!steps_found_) return Unplaced::kNoSteps;
    return Unplaced::kNo;
  }

  bool mapping_form() const { return steps_mapping_; }
  size_t steps_key_at() const { return steps_key_at_; }
  size_t steps_start_end() const { return steps_start_end_; }
  std::optional<size_t> last_value_key_at() const { return last_value_key_at_; }
  // The char index after the collection's last token, and where the collection ends (the
  // next token).
  size_t content_end() const { return content_end_; }
  size_t steps_end() const { return steps_end_; }
  std::optional<size_t> block_scalar_at_end() const { return block_scalar_at_end_; }
  const std::vector<StepFacts>& steps() const { return steps_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  void Event(const yaml_event_t& event) {
    if (in_steps_) Extend(event);
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        Node(event, ScalarNode(event));
        break;
      case YAML_ALIAS_EVENT: {
        const auto* name = reinterpret_cast<const char*>(event.data.alias.anchor);
        const auto it = anchors_.find(name);
        Node(event, it == anchors_.end() ? Value{} : it->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        Open(event);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        Close(event);
        break;
      default:
        break;
    }
  }

  // The collection's last token so far: events that stand for text of their own (an empty
  // plain scalar stands where the next token is, past comments, and a block collection ends
  // there too).
  void Extend(const yaml_event_t& event) {
    const bool extent = event.end_mark.index > event.start_mark.index;
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        if (!extent && event.data.scalar.anchor == nullptr && event.data.scalar.tag == nullptr) {
          return;
        }
        if (event.end_mark.index >= content_end_) {
          content_end_ = event.end_mark.index;
          const bool block = event.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ||
                             event.data.scalar.style == YAML_FOLDED_SCALAR_STYLE;
          block_scalar_at_end_ =
              block ? std::optional<size_t>(event.start_mark.index) : std::nullopt;
        }
        return;
      case YAML_ALIAS_EVENT:
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (open_.empty() || !open_.back().flow) return;
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (event.data.sequence_start.style != YAML_FLOW_SEQUENCE_STYLE) return;
        break;
      case YAML_MAPPING_START_EVENT:
        if (event.data.mapping_start.style != YAML_FLOW_MAPPING_STYLE) return;
        break;
      default:
        return;
    }
    if (event.end_mark.index >= content_end_) {
      content_end_ = event.end_mark.index;
      block_scalar_at_end_.reset();
    }
  }

  Value ScalarNode(const yaml_event_t& event) {
    Value value;
    value.kind = IsNull(event) ? Value::Kind::kNull : Value::Kind::kScalar;
    // Only the texts that steps are named by are kept.
    const std::string_view anchor = AnchorOf(event);
    bool wanted = !anchor.empty();
    if (!open_.empty()) {
      const Frame& frame = open_.back();
      wanted |= frame.mapping
                    ? frame.steps || (!frame.expecting_key && (frame.role == KeyRole::kName ||
                                                               frame.role == KeyRole::kDependsOn))
                    : frame.collect;
    }
    if (wanted) value.text = ScalarValue(event);
    if (!anchor.empty()) anchors_[std::string(anchor)] = value;
    return value;
  }

  void Open(const yaml_event_t& event) {
    const bool mapping = event.type == YAML_MAPPING_START_EVENT;
    Frame frame;
    frame.mapping = mapping;
    frame.flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                         : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    frame.anchor = AnchorOf(event);
    if (open_.empty()) {
      frame.top = mapping;
      if (!mapping) refused_ = Unplaced::kNoSteps;
    } else {
      const Frame& parent = open_.back();
      frame.collect = !frame.anchor.empty() || parent.steps ||
                      (parent.mapping ? parent.role != KeyRole::kOther : parent.collect);
      if (parent.top && parent.mapping && parent.role == KeyRole::kSteps) {
        if (frame.flow) {
          refused_ = Unplaced::kFlowSteps;
          return;
        }
        frame.steps = true;
        frame.collect = true;
        steps_mapping_ = mapping;
        steps_start_end_ = event.end_mark.index;
        in_steps_ = true;
      }
      frame.steps_entry_value =
          parent.steps && parent.mapping && !parent.expecting_key && mapping && !frame.flow;
    }
    open_.push_back(std::move(frame));
  }

  void Close(const yaml_event_t& event) {
    Frame frame = std::move(open_.back());
    open_.pop_back();
    Value value;
    if (frame.mapping) {
      value.kind = Value::Kind::kMapping;
      value.step = std::move(frame.own);
      for (StepFacts& merged : frame.merged) {
        if (!frame.explicit_name && !value.step.named && merged.named) {
          value.step.named = true;
          value.step.name = merged.name;
        }
        if (!frame.explicit_when) value.step.conditional |= merged.conditional;
        if (!frame.explicit_depends_on && !value.step.dependent && merged.dependent) {
          value.step.dependent = true;
          value.step.depends_on_names = merged.depends_on_names;
        }
      }
      value.splices =
          frame.pairs == 1 && frame.merge_pairs == 1 && frame.splice_only && !frame.spliced.empty();
      if (value.splices) value.steps = std::move(frame.spliced);
    } else {
      value.kind = Value::Kind::kSequence;
      value.steps = std::move(frame.steps_items);
      value.texts = std::move(frame.texts);
      value.nested = std::move(frame.nested);
    }
    if (frame.steps) {
      in_steps_ = false;
      steps_end_ = event.start_mark.index;
      if (!frame.mapping) steps_ = value.steps;
    }
    if (!frame.anchor.empty()) anchors_[frame.anchor] = value;
    if (!open_.empty()) Node(event, std::move(value));
  }

  // A node of the open collection, complete: a key or a value of a mapping, an item of a
  // sequence.
  void Node(const yaml_event_t& event, Value value) {
    if (open_.empty()) {
      // A document whose top level is no mapping.
      refused_ = Unplaced::kNoSteps;
      return;
    }
    Frame& frame = open_.back();
    if (!frame.mapping) {
      if (!frame.collect) return;
      if (value.kind == Value::Kind::kMapping && value.splices) {
        for (StepFacts& step : value.steps) frame.steps_items.push_back(std::move(step));
      } else {
        frame.steps_items.push_back(StepOf(value));
      }
      if (value.kind == Value::Kind::kScalar) frame.texts.push_back(std::move(value.text));
      if (value.kind == Value::Kind::kSequence) {
        for (StepFacts& step : value.steps) frame.nested.push_back(std::move(step));
      }
      return;
    }
    if (frame.expecting_key) {
      frame.expecting_key = false;
      Key(frame, event, value);
      return;
    }
    frame.expecting_key = true;
    ++frame.pairs;
    EntryValue(frame, event, std::move(value));
  }

  void Key(Frame& frame, const yaml_event_t& event, const Value& key) {
    frame.role = KeyRole::kOther;
    std::string_view text;
    if (event.type == YAML_SCALAR_EVENT) text = ScalarValue(event);
    if (event.type == YAML_ALIAS_EVENT && key.kind == Value::Kind::kScalar) text = key.text;
    if (frame.steps_entry_value && frame.pairs == 0 && event.type == YAML_SCALAR_EVENT) {
      last_value_key_at_ = event.start_mark.index;
    }
    if (frame.steps) {
      // A key that is a collection stands where no entry's key can be told from the text.
      if (event.type != YAML_SCALAR_EVENT && event.type != YAML_ALIAS_EVENT) {
        refused_ = Unplaced::kComplexKeys;
        return;
      }
      frame.key = text;
      keys_.push_back(frame.key);
      last_value_key_at_.reset();
      return;
    }
    if (frame.top) {
      if (text == "steps" && event.type == YAML_SCALAR_EVENT) {
        if (steps_found_) {
          refused_ = Unplaced::kRepeatedSteps;
          return;
        }
        steps_found_ = true;
        steps_key_at_ = event.start_mark.index;
        frame.role = KeyRole::kSteps;
      }
      return;
    }
    if (text == "name") frame.role = KeyRole::kName;
    if (text == "when") frame.role = KeyRole::kWhen;
    if (text == "depends_on") frame.role = KeyRole::kDependsOn;
    if (text == "<<" && event.type == YAML_SCALAR_EVENT &&
        event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
      frame.role = KeyRole::kMerge;
    }
  }

  // The value of the entry whose key Key() read.
  void EntryValue(Frame& frame, const yaml_event_t& event, Value value) {
    if (frame.steps) {
      StepFacts step = StepOf(value);
      if (!step.named) step.name = frame.key;
      steps_.push_back(std::move(step));
      return;
    }
    if (frame.top) {
      // A collection of steps was opened as such; a scalar or an alias is none.
      if (frame.role == KeyRole::kSteps && event.type == YAML_SCALAR_EVENT) {
        refused_ = Unplaced::kNoSteps;
      }
      if (frame.role == KeyRole::kSteps && event.type == YAML_ALIAS_EVENT) {
        refused_ = Unplaced::kAliasSteps;
      }
      frame.role = KeyRole::kOther;
      return;
    }
    const bool present = value.kind != Value::Kind::kNull;
    switch (frame.role) {
      case KeyRole::kName:
        frame.explicit_name = true;
        frame.own.named = value.kind == Value::Kind::kScalar;
        if (frame.own.named) frame.own.name = std::move(value.text);
        break;
      case KeyRole::kWhen:
        frame.explicit_when = true;
        frame.own.conditional = present;
        break;
      case KeyRole::kDependsOn:
        frame.explicit_depends_on = true;
        frame.own.dependent = present;
        if (value.kind == Value::Kind::kScalar) frame.own.depends_on_names.push_back(value.text);
        for (StepFacts& item : value.steps) {
          if (item.named) frame.own.depends_on_names.push_back(std::move(item.name));
        }
        for (std::string& text : value.texts) frame.own.depends_on_names.push_back(text);
        break;
      case KeyRole::kMerge:
        ++frame.merge_pairs;
        Merge(frame, event, std::move(value));
        break;
      default:
        break;
    }
    frame.role = KeyRole::kOther;
  }

  // The value of "<<": a mapping merged in, or a sequence of them; sequences (through
  // aliases) are a sequence merge.
  void Merge(Frame& frame, const yaml_event_t& event, Value value) {
    if (value.kind == Value::Kind::kMapping) {
      frame.splice_only = false;
      frame.merged.push_back(std::move(value.step));
      return;
    }
    if (value.kind != Value::Kind::kSequence) {
      frame.splice_only = false;
      return;
    }
    // An alias to a sequence: its items are spliced. A written sequence holds what is merged:
    // aliases to mappings, or aliases to sequences whose items are spliced.
    if (event.type == YAML_ALIAS_EVENT) {
      for (StepFacts& step : value.steps) frame.spliced.push_back(std::move(step));
      return;
    }
    if (value.nested.empty() || !value.texts.empty()) frame.splice_only = false;
    for (StepFacts& step : value.nested) frame.spliced.push_back(std::move(step));
    for (StepFacts& step : value.steps) frame.merged.push_back(std::move(step));
  }

  std::string_view text_;
  std::vector<Frame> open_;
  std::unordered_map<std::string, Value> anchors_;
  Unplaced refused_ = Unplaced::kNo;
  bool steps_found_ = false;
  bool steps_mapping_ = false;
  bool in_steps_ = false;
  size_t steps_key_at_ = 0;
  size_t steps_start_end_ = 0;
  std::optional<size_t> last_value_key_at_;
  size_t content_end_ = 0;
  size_t steps_end_ = 0;
  std::optional<size_t> block_scalar_at_end_;
  std::vector<StepFacts> steps_;
  std::vector<std::string> keys_;
};

// The byte after the lines that the collection's content ends on: the line of its last token,
// and after it the lines before `end` that hold indicators alone (the dash of an empty item),
// not the blank lines and comments that follow.
size_t EndOfContent(std::string_view text, size_t last, size_t end) {
  size_t at = last;
  if (at > 0 && text[at - 1] != '\n') {
    const size_t newline = text.find('\n', at);
    at = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  for (size_t line = at; line < end;) {
    const size_t newline = text.find('\n', line);
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    if (next > end) break;
    size_t first = line;
    while (first < next && (text[first] == ' ' || text[first] == '\t')) ++first;
    const bool blank_or_comment =
        first == next || text[first] == '\n' || text[first] == '\r' || text[first] == '#';
    if (!blank_or_comment) at = next;
    line = next;
  }
  return at;
}

bool IsReservedWord(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const std::string_view word :
       {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
    if (lower == word) return true;
  }
  return false;
}

bool IsPlainSafe(std::string_view text) {
  if (text.empty() || text.size() > 200 || IsReservedWord(text)) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text.front()) || text.back() == ' ') return false;
  for (const char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') &&
        std::string_view(" _-./()").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The first name of the step's that no step of the workflow bears or depends on, and no key of
// its steps mapping holds.
uint32_t FreeNameNumber(const Reading& reading, std::string_view step_name,
                        const std::vector<std::string>& names) {
  std::unordered_set<std::string> taken(names.begin(), names.end());
  taken.insert(reading.keys().begin(), reading.keys().end());
  for (const StepFacts& step : reading.steps()) {
    taken.insert(step.depends_on_names.begin(), step.depends_on_names.end());
  }
  if (!taken.contains(std::string(step_name))) return 0;
  uint32_t number = 2;
  while (taken.contains(StepName(step_name, number))) ++number;
  return number;
}

}  // namespace

std::string_view Describe(Unplaced unplaced) {
  switch (unplaced) {
    case Unplaced::kNo:
      return "the step is placed";
    case Unplaced::kNoSteps:
      return "the workflow has no top-level steps collection";
    case Unplaced::kUnreadable:
      return "the workflow is not valid YAML";
    case Unplaced::kFlowSteps:
      return "the workflow's steps are written in flow form ([...] or {...})";
    case Unplaced::kAliasSteps:
      return "the workflow's steps are an alias of a collection elsewhere";
    case Unplaced::kRepeatedSteps:
      return "the workflow has two top-level steps keys";
    case Unplaced::kComplexKeys:
      return "the workflow's steps mapping has an explicit key (\"? key\") or one that is a "
             "collection";
    case Unplaced::kIndentation:
      return "the workflow's steps are not indented by spaces alone";
    case Unplaced::kLineBreaks:
      return "the workflow has line breaks other than LF and CR LF";
  }
  return "unknown";
}

std::string StepName(std::string_view step_name, uint32_t name_number) {
  std::string name(step_name);
  if (name_number > 0) name += " (" + std::to_string(name_number) + ")";
  return name;
}

void AppendDoubleQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
}

std::string ScalarText(std::string_view text) {
  if (IsPlainSafe(text)) return std::string(text);
  std::string quoted = "\"";
  AppendDoubleQuoted(quoted, text);
  quoted += '"';
  return quoted;
}

StepPlacement PlaceStep(std::string_view content, std::string_view step_name) {
  StepPlacement placement;
  if (content.size() > std::numeric_limits<uint32_t>::max()) {
    placement.unplaced = Unplaced::kUnreadable;
    return placement;
  }
  if (HasOtherLineBreaks(content)) {
    placement.unplaced = Unplaced::kLineBreaks;
    return placement;
  }
  Reading reading(content);
  placement.unplaced = reading.Read();
  const ByteOffsets offsets(content);
  placement.steps_at = static_cast<uint32_t>(offsets.Of(reading.steps_key_at()));
  if (placement.unplaced != Unplaced::kNo) return placement;

  // The steps' names as the CI server gives them: its `name`, else the mapping's key, else
  // "step-<index>" in a sequence.
  std::vector<std::string> names;
  bool dag = false;
  for (size_t i = 0; i < reading.steps().size(); ++i) {
    const StepFacts& step = reading.steps()[i];
    names.push_back(step.named || reading.mapping_form() ? step.name : "step-" + std::to_string(i));
    dag |= step.dependent;
  }
  placement.name_number = FreeNameNumber(reading, step_name, names);
  if (dag) {
    std::unordered_set<std::string> listed;
    placement.depends_on = "[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (!listed.insert(names[i]).second) continue;
      if (placement.depends_on.size() > 1) placement.depends_on += ", ";
      if (reading.steps()[i].conditional) {
        placement.depends_on += "{name: " + ScalarText(names[i]) + ", optional: true}";
        placement.optional_dependencies = true;
      } else {
        placement.depends_on += ScalarText(names[i]);
      }
    }
    placement.depends_on += "]";
  }

  const size_t start = offsets.content_start();
  std::optional<size_t> indent;
  if (reading.mapping_form()) {
    // A block mapping starts at its first key; one written explicitly ("? key") says nothing of
    // where the entries' keys stand.
    const size_t key = offsets.Of(reading.steps_start_end());
    if (key < content.size() && content[key] == '?') {
      StepPlacement unplaced;
      unplaced.unplaced = Unplaced::kComplexKeys;
      unplaced.steps_at = placement.steps_at;
      return unplaced;
    }
    indent = SpacesBefore(content, key, start);
  } else {
    // A block sequence starts at its first dash; one without indentation of its own, right
    // after it.
    size_t dash = offsets.Of(reading.steps_start_end());
    if (dash < content.size() && content[dash] != '-' && dash > 0 && content[dash - 1] == '-') {
      --dash;
    }
    if (dash < content.size() && content[dash] == '-') indent = SpacesBefore(content, dash, start);
  }
  if (!indent || *indent > kMaxIndent) {
    StepPlacement unplaced;
    unplaced.unplaced = Unplaced::kIndentation;
    unplaced.steps_at = placement.steps_at;
    return unplaced;
  }
  placement.indent = static_cast<uint16_t>(*indent);
  placement.body_indent = static_cast<uint16_t>(*indent + 2);
  if (reading.mapping_form()) {
    if (const std::optional<size_t> key = reading.last_value_key_at()) {
      const std::optional<size_t> column = SpacesBefore(content, offsets.Of(*key), start);
      if (column && *column > *indent && *column <= kMaxIndent) {
        placement.body_indent = static_cast<uint16_t>(*column);
      }
    }
  }
  const size_t newline = content.find('\n');
  placement.crlf = newline != std::string_view::npos && newline > 0 && content[newline - 1] == '\r';

  const size_t last = offsets.Of(reading.content_end());
  const size_t end = offsets.Of(reading.steps_end());
  const bool keeps_breaks =
      reading.block_scalar_at_end() &&
      KeepsTrailingBreaks(content, offsets.Of(*reading.block_scalar_at_end()));
  // The layout the step was made for: a sequence indented by two spaces, and nothing after it
  // but blank lines and comments. The step goes after the whole text, as it always has.
  if (!reading.mapping_form() && placement.indent == 2 && end == content.size() &&
      placement.depends_on.empty() && placement.name_number == 0 && !placement.crlf &&
      !keeps_breaks) {
    placement.form = StepForm::kAppended;
    placement.offset = static_cast<uint32_t>(content.size());
    return placement;
  }
  placement.form = reading.mapping_form() ? StepForm::kMappingEntry : StepForm::kSequenceItem;
  const size_t at = EndOfContent(content, std::max(last, start), end);
  placement.offset = static_cast<uint32_t>(at);
  placement.break_before = at > 0 && content[at - 1] != '\n';
  return placement;
}

}  // namespace ciconfig::workflows
