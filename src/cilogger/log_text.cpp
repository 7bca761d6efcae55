#include "cilogger/log_text.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace ciconfig::cilogger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// The high bit of each byte of `word` that equals `c` (and maybe of bytes above one that
// does, which only matters when one does).
uint64_t BytesEqual(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x;
}

// Whether any of the eight bytes of `word` is not printable ASCII: below 0x20, DEL, or with
// the high bit set; for JSON also `"` or `\`. Exact, with no false alarms, so that plain text
// is scanned a word at a time.
template <bool kJson>
bool AnyNotPlain(uint64_t word) {
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  uint64_t marks = word | below_space | BytesEqual(word, 0x7f);
  if constexpr (kJson) marks |= BytesEqual(word, '"') | BytesEqual(word, '\\');
  return (marks & kHigh) != 0;
}

// The two forms a text is written in.
enum class Form { kTree, kJson };

// Whether the printable ASCII byte `c` is written as it is.
template <Form kForm>
bool IsPlain(unsigned char c) {
  return IsPrintableAscii(c) && (kForm == Form::kTree || (c != '"' && c != '\\'));
}

// The position of the first byte at or after `pos` that is not written as it is, or the size.
template <Form kForm>
size_t SkipPlain(std::string_view text, size_t pos) {
  while (pos + sizeof(uint64_t) <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (AnyNotPlain<kForm == Form::kJson>(word)) break;
    pos += sizeof word;
  }
  while (pos < text.size() && IsPlain<kForm>(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The code point of the valid sequence of `length` bytes at `text[pos]`.
char32_t Decode(std::string_view text, size_t pos, size_t length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  char32_t cp = length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
  for (size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  }
  return cp;
}

// Valid characters that a terminal or a log viewer acts on instead of showing: C1 controls
// (CSI among them), line and paragraph separators, and the controls that reorder the text
// shown around them.
bool IsInvisibleControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void AppendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
  }
}

void AppendCodePointEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

void AppendJsonByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      AppendCodePointEscape(out, c);
  }
}

// How many bytes of `text` are written: all of a short text; of a long one, the limit less
// the start of a character that the limit would split.
size_t KeptBytes(std::string_view text) {
  if (text.size() <= kMaxLogTextBytes) return text.size();
  size_t cut = kMaxLogTextBytes;
  for (int back = 0; back < 3 && IsContinuation(static_cast<unsigned char>(text[cut])); ++back) {
    --cut;
  }
  return cut;
}

template <Form kForm>
void AppendText(std::string& out, std::string_view text) {
  const std::string_view kept = text.substr(0, KeptBytes(text));
  // Runs of bytes that need no escape are copied whole; most texts are one such run.
  size_t run = 0;
  size_t pos = 0;
  for (;;) {
    pos = SkipPlain<kForm>(kept, pos);
    if (pos == kept.size()) break;
    const auto c = static_cast<unsigned char>(kept[pos]);
    const size_t length = c < 0x80 ? 1 : Utf8SequenceLength(kept, pos);
    char32_t cp = 0;
    if (length > 1) {
      cp = Decode(kept, pos, length);
      if (!IsInvisibleControl(cp)) {
        pos += length;
        continue;
      }
    }
    out.append(kept, run, pos - run);
    if (length > 1) {
      AppendCodePointEscape(out, cp);
      pos += length;
    } else if (kForm == Form::kTree) {
      AppendByteEscape(out, c);
      ++pos;
    } else if (c < 0x80) {
      AppendJsonByteEscape(out, c);
      ++pos;
    } else {
      out += "\ufffd";
      ++pos;
    }
    run = pos;
  }
  out.append(kept, run, pos - run);
  if (kept.size() < text.size()) {
    const size_t left = text.size() - kept.size();
    out += "... [";
    out += std::to_string(left);
    out += left == 1 ? " more byte]" : " more bytes]";
  }
}

}  // namespace

void AppendLogText(std::string& out, std::string_view text) { AppendText<Form::kTree>(out, text); }

void AppendJsonText(std::string& out, std::string_view text) { AppendText<Form::kJson>(out, text); }

}  // namespace ciconfig::cilogger
