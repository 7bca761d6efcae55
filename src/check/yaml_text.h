// Reading a workflow's text as YAML for the checks, with libyaml's event parser: whether the
// text is well-formed YAML whose mappings hold each key once, and what the top level of each of
// its documents is. Nothing is built from the text.
// Stateless; any thread may call (each call has a parser of its own).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ciconfig::check {

// A place in a text: 1-based line, and 1-based column counted in characters (a byte-order mark
// at the start takes none), as editors count.
struct TextPosition {
  size_t line = 1;
  size_t column = 1;
};

// The position of the byte at `offset` of `text`.
TextPosition PositionOf(std::string_view text, size_t offset);

struct YamlFault {
  TextPosition at;
  // The parser's description, with what it was reading and from where when it says.
  std::string message;
  // True when the text was refused for costing more to read than its size warrants (nesting
  // or directives beyond the limits), not for a syntax error.
  bool beyond_limits = false;
};

// What a document's top level is.
enum class TopLevel { kMapping, kSequence, kScalar, kAlias, kNothing };

struct YamlReading {
  // The first syntax error or repeated key; the rest of the text is not read.
  std::optional<YamlFault> fault;
  // Without a fault: kMapping when every document's top level is a mapping, else the first
  // other top level and where it starts; kNothing when the text holds no document at all.
  TopLevel top_level = TopLevel::kNothing;
  TextPosition top_level_at;
};

YamlReading ReadYaml(std::string_view text);

// "a mapping", "a sequence", "a scalar", "an alias", "nothing".
std::string_view Describe(TopLevel top_level);

}  // namespace ciconfig::check
