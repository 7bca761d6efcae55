// Reading a text as YAML with libyaml's event parser, bounded so that the time a text takes
// grows with its size alone: collections nested deeper than 1,000 levels, flow collections
// ([...], {...}) deeper than 64, or more than 64 %TAG directives before one document stop the
// reading with a fault, as a syntax error does. The placement of the notification step and the
// checks of a work tree read workflows through it.
// A YamlEvents belongs to the thread that made it; PositionOf is stateless.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ciconfig::workflows {

// A place in a text: 1-based line, and 1-based column counted in characters (a byte-order mark
// at the start takes none), as editors count.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};

// The position of the byte at `offset` of `text`.
TextPosition PositionOf(std::string_view text, size_t offset);

// The byte offsets of a text for libyaml's marks, whose index counts characters after a
// byte-order mark at the start.
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text);
  // The offset of the character at `index` (the text's size past its end).
  size_t Of(size_t index) const;
  // Where the text begins after a byte-order mark.
  size_t content_start() const { return start_; }

 private:
  std::string_view text_;
  size_t start_;
  bool ascii_;
};

struct YamlFault {
  TextPosition at;
  // The parser's description, with what it was reading and from where when it says.
  std::string message;
  // True when the text was refused for costing more to read than its size warrants (nesting
  // or directives beyond the limits), not for a syntax error.
  bool beyond_limits = false;
};

class YamlEvents {
 public:
  // Reads `text`, which must outlive the reader.
  explicit YamlEvents(std::string_view text);
  ~YamlEvents();
  YamlEvents(const YamlEvents&) = delete;
  YamlEvents& operator=(const YamlEvents&) = delete;

  // The next event, valid until the next call; nullptr after the stream's end or at the first
  // fault, which fault() then describes.
  const yaml_event_t* Next();
  const std::optional<YamlFault>& fault() const { return fault_; }

  // Collections open around the last event (the one a start event opens included), and the
  // flow collections among them.
  size_t depth() const { return depth_; }

 private:
  void Fail(YamlFault fault);
  void ParserFault();

  std::string_view text_;
  yaml_parser_t parser_;
  bool parser_ready_ = false;
  yaml_event_t event_;
  bool holds_event_ = false;
  bool done_ = false;
  std::optional<YamlFault> fault_;
  // For each open collection whether it is a flow collection, as a stack of bits.
  std::string flow_;
  size_t depth_ = 0;
  size_t flow_depth_ = 0;
};

}  // namespace ciconfig::workflows
