#include "workflows/yaml_events.h"

#include <algorithm>
#include <string>
#include <utility>

namespace ciconfig::workflows {
namespace {

// Limits on what a text may make the parser do. Workflows nest a handful of levels and
// declare no tags.
// Collections inside collections, block and flow alike.
constexpr size_t kMaxNesting = 1000;
// Flow collections inside flow collections: libyaml's scanner looks at every open flow level
// for each token it reads, so the cost of a text grows with its flow depth.
constexpr size_t kMaxFlowNesting = 64;
// %TAG directives before one document: libyaml compares each with every earlier one, and each
// tagged node with all of them.
constexpr size_t kMaxTagDirectives = 64;

TextPosition FromMark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string Spell(const TextPosition& at) {
  return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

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

ByteOffsets::ByteOffsets(std::string_view text)
    : text_(text), start_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0) {
  ascii_ = std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

size_t ByteOffsets::Of(size_t index) const {
  if (ascii_) return std::min(text_.size(), start_ + index);
  size_t chars = 0;
  size_t at = start_;
  while (at < text_.size() && chars < index) {
    ++at;
    while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  return at;
}

YamlEvents::YamlEvents(std::string_view text) : text_(text) {
  if (std::optional<YamlFault> fault = TooManyTagDirectives(text)) {
    Fail(std::move(*fault));
    return;
  }
  if (yaml_parser_initialize(&parser_) == 0) {
    Fail(YamlFault{{}, "out of memory"});
    return;
  }
  parser_ready_ = true;
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

YamlEvents::~YamlEvents() {
  if (holds_event_) yaml_event_delete(&event_);
  if (parser_ready_) yaml_parser_delete(&parser_);
}

void YamlEvents::Fail(YamlFault fault) {
  fault_ = std::move(fault);
  done_ = true;
}

void YamlEvents::ParserFault() {
  const std::string problem = parser_.problem != nullptr ? parser_.problem : "unreadable YAML";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      Fail(YamlFault{{}, "out of memory"});
      return;
    case YAML_READER_ERROR:
      // Faults of the encoding carry a byte offset instead of a mark.
      Fail(YamlFault{PositionOf(text_, parser_.problem_offset), problem});
      return;
    default:
      break;
  }
  YamlFault fault{FromMark(parser_.problem_mark), problem};
  if (parser_.context != nullptr) {
    fault.message +=
        " (" + std::string(parser_.context) + " at " + Spell(FromMark(parser_.context_mark)) + ")";
  }
  Fail(std::move(fault));
}

const yaml_event_t* YamlEvents::Next() {
  if (holds_event_) {
    yaml_event_delete(&event_);
    holds_event_ = false;
  }
  if (done_) return nullptr;
  if (yaml_parser_parse(&parser_, &event_) == 0) {
    ParserFault();
    return nullptr;
  }
  holds_event_ = true;
  switch (event_.type) {
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool flow = event_.type == YAML_MAPPING_START_EVENT
                            ? event_.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                            : event_.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      if (depth_ == kMaxNesting) {
        Fail(YamlFault{FromMark(event_.start_mark),
                       "nesting deeper than " + std::to_string(kMaxNesting) + " levels", true});
        return nullptr;
      }
      if (flow && flow_depth_ == kMaxFlowNesting) {
        Fail(YamlFault{
            FromMark(event_.start_mark),
            "flow collections nested deeper than " + std::to_string(kMaxFlowNesting) + " levels",
            true});
        return nullptr;
      }
      flow_.push_back(flow ? '1' : '0');
      ++depth_;
      flow_depth_ += flow;
      break;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      if (!flow_.empty()) {
        flow_depth_ -= flow_.back() == '1';
        flow_.pop_back();
        --depth_;
      }
      break;
    case YAML_STREAM_END_EVENT:
      done_ = true;
      break;
    default:
      break;
  }
  return &event_;
}

}  // namespace ciconfig::workflows
