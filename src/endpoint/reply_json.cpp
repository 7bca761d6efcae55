#include "endpoint/reply_json.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "endpoint/utf8.h"

namespace ciconfig::endpoint {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape for an ASCII byte, or nullptr when it is written as itself.
constexpr const char* AsciiEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return nullptr;
  }
}

// How each ASCII byte is written: its escape, or nothing when it stands as itself (printable
// bytes but the quotation mark, the backslash and the three that HTML gives a meaning).
struct AsciiForm {
  char bytes[6];
  uint8_t length = 0;  // 0: as itself
};

constexpr std::array<AsciiForm, 128> kAsciiForms = [] {
  std::array<AsciiForm, 128> forms{};
  for (size_t c = 0; c < 128; ++c) {
    AsciiForm& form = forms[c];
    if (const char* escape = AsciiEscape(static_cast<unsigned char>(c))) {
      while (escape[form.length] != '\0') {
        form.bytes[form.length] = escape[form.length];
        ++form.length;
      }
    } else if (c < 0x20) {
      const char control[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      for (char byte : control) form.bytes[form.length++] = byte;
    }
  }
  return forms;
}();

#if defined(__SSE2__)
// The bits of the 16 bytes that are not written as themselves, or may not be (those outside
// ASCII), lowest bit first.
unsigned Stops(__m128i bytes) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  // A signed comparison takes the bytes from 0x80 up as negative: below 0x20 with them.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i html = _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&'));
  const __m128i json = _mm_or_si128(is('"'), is('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, html), json)));
}
#endif

// How many more bytes than itself an ASCII byte takes once written.
constexpr std::array<unsigned char, 128> kAsciiGrowth = [] {
  std::array<unsigned char, 128> growth{};
  for (size_t c = 0; c < 128; ++c) {
    const uint8_t length = kAsciiForms[c].length;
    growth[c] = static_cast<unsigned char>(length == 0 ? 0 : length - 1);
  }
  return growth;
}();

// Whether the 3-byte sequence at `pos` is U+2028 or U+2029 (E2 80 A8 and E2 80 A9), which end
// lines in some script parsers.
bool IsScriptLineEnd(std::string_view text, size_t pos) {
  return text[pos] == '\xE2' && text[pos + 1] == '\x80' &&
         (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9');
}

bool IsStop(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || kAsciiForms[byte].length != 0;
}

// Writes the byte at `p`, outside ASCII, or the sequence it starts, to `out`; returns the
// bytes of `text` written. `out` has room for 6 bytes.
size_t WriteOutsideAscii(std::string_view text, const char* p, char* out, size_t& used) {
  const size_t length = Utf8SequenceLength(text, static_cast<size_t>(p - text.data()));
  if (length == 0) {
    std::memcpy(out + used, "\\ufffd", 6);
    used += 6;
    return 1;
  }
  // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) end lines in some script parsers.
  if (length == 3 && p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
    std::memcpy(out + used, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
    used += 6;
    return 3;
  }
  std::memcpy(out + used, p, length);
  used += length;
  return length;
}

void WriteAscii(unsigned char c, char* out, size_t& used) {
  const AsciiForm& form = kAsciiForms[c];
  std::memcpy(out + used, form.bytes, sizeof form.bytes);
  used += form.length;
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // The text goes out through a buffer on the stack. Plain runs are stored in pieces of 16
  // bytes, even beyond their end (what follows is written over it), so the buffer has room
  // past its fill mark for a block of 64 bytes each written in 6 and two pieces more.
  constexpr size_t kFill = 4096;
  char buffer[kFill + 6 * 64 + 32];
  size_t used = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // By blocks of 64 bytes, classified at once; a block is read only with 32 bytes beyond it.
  while (end - p >= 64 + 32) {
    if (used >= kFill) {
      out.append(buffer, used);
      used = 0;
    }
    uint64_t stops = 0;
    for (int lane = 0; lane < 4; ++lane) {
      stops |= static_cast<uint64_t>(
                   Stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane))))
               << (16 * lane);
    }
    size_t done = 0;  // bytes of the block written
    while (done < 64) {
      const size_t at = stops != 0 ? static_cast<size_t>(__builtin_ctzll(stops)) : 64;
      char* const run = buffer + used;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(run),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(run + 16),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16)));
      for (size_t k = done + 32; k < at; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(run + (k - done)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
      }
      used += at - done;
      if (at == 64) break;
      const auto c = static_cast<unsigned char>(p[at]);
      if (c < 0x80) {
        WriteAscii(c, buffer, used);
        done = at + 1;
      } else {
        done = at + WriteOutsideAscii(text, p + at, buffer, used);
      }
      if (done < 64) stops &= ~uint64_t{0} << done;
    }
    p += done < 64 ? 64 : done;
  }
#endif
  while (p < end) {
    if (used >= kFill) {
      out.append(buffer, used);
      used = 0;
    }
    while (p < end && !IsStop(*p) && used < kFill + 16) buffer[used++] = *p++;
    if (p == end || !IsStop(*p)) continue;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      WriteAscii(c, buffer, used);
      ++p;
    } else {
      p += WriteOutsideAscii(text, p, buffer, used);
    }
  }
  out.append(buffer, used);
  out += '"';
}

size_t JsonTextSize(std::string_view text) {
  size_t size = text.size() + 2;
  size_t pos = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: their lookups do not wait on each other.
    if (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, bytes + pos, sizeof word);
      if ((word & 0x8080808080808080) == 0) {
        const unsigned char* b = bytes + pos;
        size += kAsciiGrowth[b[0]] + kAsciiGrowth[b[1]] + kAsciiGrowth[b[2]] + kAsciiGrowth[b[3]] +
                kAsciiGrowth[b[4]] + kAsciiGrowth[b[5]] + kAsciiGrowth[b[6]] + kAsciiGrowth[b[7]];
        pos += 8;
        continue;
      }
    }
    const unsigned char c = bytes[pos];
    if (c < 0x80) {
      size += kAsciiGrowth[c];
      ++pos;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      size += 5;  // \ufffd for the byte
      ++pos;
      continue;
    }
    if (length == 3 && IsScriptLineEnd(text, pos)) size += 3;  // \u2028 for three bytes
    pos += length;
  }
  return size;
}

size_t ConfigItemSize(const ConfigItem& item) {
  if (!item.Encoded.empty()) return item.Encoded.size();
  return std::string_view("{\"name\":,\"data\":}").size() + JsonTextSize(item.Name) +
         JsonTextSize(item.Data);
}

std::string EncodeConfigItem(const ConfigItem& item) {
  std::string out;
  AppendConfigItem(out, item);
  return out;
}

void AppendConfigItem(std::string& out, const ConfigItem& item) {
  // Received in this very form: written as it came.
  if (!item.Encoded.empty()) {
    out += item.Encoded;
    return;
  }
  out += "{\"name\":";
  AppendJsonText(out, item.Name);
  out += ",\"data\":";
  AppendJsonText(out, item.Data);
  out += '}';
}

std::string EncodeReply(const std::vector<const std::string*>& item_fragments) {
  size_t size = 16;
  for (const std::string* fragment : item_fragments) size += fragment->size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"configs\":[";
  for (size_t i = 0; i < item_fragments.size(); ++i) {
    if (i > 0) out += ',';
    out += *item_fragments[i];
  }
  out += "]}\n";
  return out;
}

}  // namespace ciconfig::endpoint
