// How the handlers write a text into a record (its message, a key, a text value): as it is,
// unless the text holds what could end a line early, forge a record or drive the reader's
// terminal, or is too long to read. Texts come from outside (file names from a pushed commit,
// request targets, libraries' messages), so every text goes this way: for the tree as escapes
// a person reads, for JSON as the escapes of a JSON string, which a parser turns back into
// the text itself. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ciconfig::cilogger {

// Texts longer than this are cut, so that one request or one file name cannot write
// megabytes of log.
inline constexpr size_t kMaxLogTextBytes = 8 * 1024;

// Appends `text` to `out`. Control characters are written as escapes: \n, \r and \t, other
// C0 controls and DEL as \xNN; C1 controls, the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069) as \uNNNN.
// Each byte that is not part of valid UTF-8 is written as \xNN. A text over
// kMaxLogTextBytes is cut at a character boundary and followed by "... [N more bytes]".
// Any other text, a backslash included, is appended unchanged.
void AppendLogText(std::string& out, std::string_view text);

// Appends `text` as the contents of a JSON string, without the quotes: `"` and `\` behind a
// backslash; \b, \f, \n, \r and \t; other C0 controls, DEL, C1 controls, the line and
// paragraph separators and the bidirectional controls as \uNNNN. Each byte that is not part of
// valid UTF-8 becomes U+FFFD. A text over kMaxLogTextBytes is cut as above.
void AppendJsonText(std::string& out, std::string_view text);

}  // namespace ciconfig::cilogger
