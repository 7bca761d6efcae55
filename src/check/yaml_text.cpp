#include "check/yaml_text.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/quote.h"

namespace ciconfig::check {
namespace {

// Limits on what a text may make the parser do, so that a check's time grows with the size of
// the texts alone. Workflows nest a handful of levels and declare no tags.
// Collections inside collections, block and flow alike.
constexpr size_t kMaxNesting = 1000;
// Flow collections ([...], {...}) inside flow collections: libyaml's scanner looks at every
// open flow level for each token it reads, so the cost of a text grows with its flow depth.
constexpr size_t kMaxFlowNesting = 64;
// %TAG directives before one document: libyaml compares each with every earlier one, and each
// tagged node with all of them.
constexpr size_t kMaxTagDirectives = 64;

// A collection being read. A mapping alternates keys and values and remembers the line of
// each scalar key.
struct Collection {
  bool mapping = false;
  bool flow = false;
  bool expecting_key = true;
  std::unordered_map<std::string, size_t> key_lines;
};

TextPosition FromMark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string Spell(const TextPosition& at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

YamlFault ParserFault(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "unreadable YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return YamlFault{{}, "out of memory"};
    case YAML_READER_ERROR:
      // Faults of the encoding carry a byte offset instead of a mark.
      return YamlFault{PositionOf(text, parser.problem_offset), problem};
    default:
      break;
  }
  YamlFault fault{FromMark(parser.problem_mark), problem};
  if (parser.context != nullptr) {
    fault.message +=
        " (" + std::string(parser.context) + " at " + Spell(FromMark(parser.context_mark)) + ")";
  }
  return fault;
}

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
      Open(event);
    }
  }

  void DocumentStart() {
    if (!any_document_) reading_.top_level = TopLevel::kMapping;
    any_document_ = true;
    at_top_level_ = true;
  }
  void CollectionEnd() {
    if (open_.back().flow) --flow_depth_;
    open_.pop_back();
  }
  void Fail(YamlFault fault) { reading_.fault = std::move(fault); }
  bool failed() const { return reading_.fault.has_value(); }
  YamlReading Finish() { return std::move(reading_); }

 private:
  // A collection starts, unless it goes deeper than the limits.
  void Open(const yaml_event_t& event) {
    const bool mapping = event.type == YAML_MAPPING_START_EVENT;
    const bool flow = mapping ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                              : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    if (open_.size() == kMaxNesting) {
      Fail(YamlFault{FromMark(event.start_mark),
                     "nesting deeper than " + std::to_string(kMaxNesting) + " levels", true});
      return;
    }
    if (flow && flow_depth_ == kMaxFlowNesting) {
      Fail(YamlFault{
          FromMark(event.start_mark),
          "flow collections nested deeper than " + std::to_string(kMaxFlowNesting) + " levels",
          true});
      return;
    }
    Collection& collection = open_.emplace_back();
    collection.mapping = mapping;
    collection.flow = flow;
    if (flow) ++flow_depth_;
  }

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
  size_t flow_depth_ = 0;
  bool any_document_ = false;
  bool at_top_level_ = false;
};

// Whether a line of `text` begins with "%TAG" more than `limit` times: only then can a
// document of it have more directives than the limit.
bool ManyTagLines(std::string_view text, size_t limit) {
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, 4) == "%TAG" && ++lines > limit) return true;
    at = text.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  return false;
}

// The first %TAG directive past kMaxTagDirectives before one document, found by a reading of
// the tokens alone before the parser sees them, since the parser compares all of a document's
// directives before it yields anything of that document. Other faults are left to the parse.
std::optional<YamlFault> TooManyTagDirectives(std::string_view text) {
  if (!ManyTagLines(text, kMaxTagDirectives)) return std::nullopt;
  yaml_parser_t scanner;
  if (yaml_parser_initialize(&scanner) == 0) return std::nullopt;
  yaml_parser_set_input_string(&scanner, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::optional<YamlFault> fault;
  size_t directives = 0;
  size_t flow_depth = 0;
  for (bool done = false; !done && !fault;) {
    yaml_token_t token;
    if (yaml_parser_scan(&scanner, &token) == 0) break;
    switch (token.type) {
      case YAML_TAG_DIRECTIVE_TOKEN:
        if (++directives > kMaxTagDirectives) {
          fault = YamlFault{FromMark(token.start_mark),
                            "more than " + std::to_string(kMaxTagDirectives) +
                                " %TAG directives for one document",
                            true};
        }
        break;
      case YAML_VERSION_DIRECTIVE_TOKEN:
      case YAML_STREAM_START_TOKEN:
        break;
      case YAML_FLOW_SEQUENCE_START_TOKEN:
      case YAML_FLOW_MAPPING_START_TOKEN:
        // Deeper flow costs this reading what it costs the parse, which refuses it.
        done = ++flow_depth > kMaxFlowNesting;
        directives = 0;
        break;
      case YAML_FLOW_SEQUENCE_END_TOKEN:
      case YAML_FLOW_MAPPING_END_TOKEN:
        flow_depth -= flow_depth > 0;
        directives = 0;
        break;
      case YAML_STREAM_END_TOKEN:
        done = true;
        break;
      default:
        // A document's directives come one after another; anything else ends them.
        directives = 0;
        break;
    }
    yaml_token_delete(&token);
  }
  yaml_parser_delete(&scanner);
  return fault;
}

}  // namespace

TextPosition PositionOf(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition at;
  size_t line_start = 0;
  if (text.starts_with("\xEF\xBB\xBF")) line_start = 3;
  for (size_t i = line_start; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  for (size_t i = line_start; i < offset; ++i) {
    // UTF-8 continuation bytes belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++at.column;
  }
  return at;
}

YamlReading ReadYaml(std::string_view text) {
  Reader reader;
  if (std::optional<YamlFault> fault = TooManyTagDirectives(text)) {
    reader.Fail(std::move(*fault));
    return reader.Finish();
  }
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    reader.Fail(YamlFault{{}, "out of memory"});
    return reader.Finish();
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  for (bool done = false; !done && !reader.failed();) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      reader.Fail(ParserFault(parser, text));
      break;
    }
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        reader.DocumentStart();
        break;
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        reader.Node(event);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        reader.CollectionEnd();
        break;
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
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
