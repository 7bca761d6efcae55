// UTF-8 validation for the JSON reader and writer of the configuration endpoint: which bytes
// form valid sequences, and the repair that replaces every other byte with U+FFFD.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace ciconfig::endpoint {

using ciconfig::Utf8SequenceLength;

// `text` with each byte that is not part of a valid sequence replaced by U+FFFD.
std::string CoerceUtf8(std::string_view text);

}  // namespace ciconfig::endpoint
