// UTF-8 validation for the JSON reader and writer of the configuration endpoint: which bytes
// form valid sequences, and the repair that replaces every other byte with U+FFFD.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ciconfig::serve {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `text[pos]`, or 0 when the
// byte there does not start one. Overlong forms, surrogates and code points above U+10FFFF
// are not valid.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// `text` with each byte that is not part of a valid sequence replaced by U+FFFD.
std::string CoerceUtf8(std::string_view text);

}  // namespace ciconfig::serve
