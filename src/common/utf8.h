// Which bytes of a text form valid UTF-8 sequences, for the units that write texts out for
// people or parsers (log records, quoted messages, JSON). Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string_view>

namespace ciconfig {

// The length (1 to 4) of the valid UTF-8 sequence that starts at `text[pos]`, or 0 when the
// byte there does not start one. Overlong forms, surrogates, code points above U+10FFFF and
// sequences cut short by the end of `text` are not valid.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

}  // namespace ciconfig
