// Reading a workflow's text as YAML for the checks, with the bounded event reader of the
// workflows (workflows/yaml_events.h): whether the text is well-formed YAML whose mappings hold
// each key once, and what the top level of each of its documents is. Nothing is built from the
// text.
// Stateless; any thread may call (each call has a parser of its own).
#pragma once

#include <optional>
#include <string_view>

#include "workflows/yaml_events.h"

namespace ciconfig::check {

using workflows::PositionOf;
using workflows::TextPosition;
using workflows::YamlFault;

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
