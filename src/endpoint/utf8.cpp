#include "endpoint/utf8.h"

namespace ciconfig::endpoint {

std::string CoerceUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs of valid bytes are copied whole; ASCII, the common case, is only stepped over.
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (const size_t length = Utf8SequenceLength(text, pos)) {
      pos += length;
      continue;
    }
    out.append(text, run_start, pos - run_start);
    out += "\xEF\xBF\xBD";
    run_start = ++pos;
  }
  out.append(text, run_start, pos - run_start);
  return out;
}

}  // namespace ciconfig::endpoint
