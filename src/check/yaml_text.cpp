#include "check/yaml_text.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/quote.h"

namespace ciconfig::check {
namespace {

// A collection being read. A mapping alternates keys and values and remembers the line of
// each scalar key.
struct Collection {
  bool mapping = false;
  bool expecting_key = true;
  std::unordered_map<std::string, size_t> key_lines;
};

TextPosition FromMark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

TopLevel TopLevelOf(yaml_event_type_t type) {
  switch (type) {
    case YAML_MAPPING_START_EVENT:
      return TopLevel::kMapping;
    case YAML_SEQUENCE_START_EVENT:
      return TopLevel::kSequence;
    case YAML_ALIAS_EVENT:
      return TopLevel::kAlias;
    default:
      return TopLevel::kScalar;
  }
}

// Reads the events of one text and keeps what the checks want from them.
class Reader {
 public:
  // A node: the top level of its document, or a key or value of the mapping it stands in.
  void Node(const yaml_event_t& event) {
    if (at_top_level_) {
      at_top_level_ = false;
      if (reading_.top_level == TopLevel::kMapping && event.type != YAML_MAPPING_START_EVENT) {
        reading_.top_level = TopLevelOf(event.type);
        reading_.top_level_at = FromMark(event.start_mark);
      }
    }
    if (!open_.empty() && open_.back().mapping) {
      Collection& mapping = open_.back();
      if (mapping.expecting_key && event.type == YAML_SCALAR_EVENT) Key(mapping, event);
      mapping.expecting_key = !mapping.expecting_key;
    }
    if (event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT) {
      open_.emplace_back().mapping = event.type == YAML_MAPPING_START_EVENT;
    }
  }

  void DocumentStart() {
    if (!any_document_) reading_.top_level = TopLevel::kMapping;
    any_document_ = true;
    at_top_level_ = true;
  }
  void CollectionEnd() { open_.pop_back(); }
  void Fail(YamlFault fault) { reading_.fault = std::move(fault); }
  bool failed() const { return reading_.fault.has_value(); }
  YamlReading Finish() { return std::move(reading_); }

 private:
  // A repeated key is a fault; the merge key "<<" may stand several times.
  void Key(Collection& mapping, const yaml_event_t& event) {
    std::string key(reinterpret_cast<const char*>(event.data.scalar.value),
                    event.data.scalar.length);
    if (key == "<<") return;
    const size_t line = event.start_mark.line + 1;
    const auto [first, inserted] = mapping.key_lines.emplace(std::move(key), line);
    if (!inserted) {
      Fail(YamlFault{FromMark(event.start_mark), "duplicate key " + Quote(first->first) +
                                                     " (first at line " +
                                                     std::to_string(first->second) + ")"});
    }
  }

  YamlReading reading_;
  std::vector<Collection> open_;
  bool any_document_ = false;
  bool at_top_level_ = false;
};

}  // namespace

YamlReading ReadYaml(std::string_view text) {
  Reader reader;
  workflows::YamlEvents events(text);
  while (!reader.failed()) {
    const yaml_event_t* event = events.Next();
    if (event == nullptr) break;
    switch (event->type) {
      case YAML_DOCUMENT_START_EVENT:
        reader.DocumentStart();
        break;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        reader.Node(*event);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        reader.CollectionEnd();
        break;
      default:
        break;
    }
  }
  if (events.fault() && !reader.failed()) reader.Fail(*events.fault());
  return reader.Finish();
}

std::string_view Describe(TopLevel top_level) {
  switch (top_level) {
    case TopLevel::kMapping:
      return "a mapping";
    case TopLevel::kSequence:
      return "a sequence";
    case TopLevel::kScalar:
      return "a scalar";
    case TopLevel::kAlias:
      return "an alias";
    case TopLevel::kNothing:
      break;
  }
  return "nothing";
}

}  // namespace ciconfig::check
