#include "endpoint/reply_json.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// The ASCII bytes written as themselves: printable ones but the quotation mark, the backslash
// and the three that HTML gives a meaning.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (size_t c = 0x20; c < 0x80; ++c)
    plain[c] = AsciiEscape(static_cast<unsigned char>(c)) == nullptr;
  return plain;
}();

// How many more bytes than itself an ASCII byte takes once written.
constexpr std::array<unsigned char, 128> kAsciiGrowth = [] {
  std::array<unsigned char, 128> growth{};
  for (size_t c = 0; c < 0x80; ++c) {
    const char* escape = AsciiEscape(static_cast<unsigned char>(c));
    if (escape != nullptr) {
      growth[c] = static_cast<unsigned char>(std::string_view(escape).size() - 1);
    } else if (!kPlainAscii[c]) {
      growth[c] = 5;  // \u00XX
    }
  }
  return growth;
}();

// Whether the 3-byte sequence at `pos` is U+2028 or U+2029 (E2 80 A8 and E2 80 A9), which end
// lines in some script parsers.
bool IsScriptLineEnd(std::string_view text, size_t pos) {
  return text[pos] == '\xE2' && text[pos + 1] == '\x80' &&
         (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9');
}

}  // namespace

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
  return std::string_view("{\"name\":,\"data\":}").size() + JsonTextSize(item.Name) +
         JsonTextSize(item.Data);
}

void AppendJsonText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t plain_start = 0;  // the run of bytes written unchanged starts here
  size_t pos = 0;
  const auto flush = [&] { out.append(text, plain_start, pos - plain_start); };
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++pos;
        continue;
      }
      const char* escape = AsciiEscape(c);
      flush();
      if (escape != nullptr) {
        out += escape;
      } else {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
      }
      plain_start = ++pos;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      flush();
      out += "\\ufffd";
      plain_start = ++pos;
      continue;
    }
    if (length == 3 && IsScriptLineEnd(text, pos)) {
      flush();
      out += text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      plain_start = pos += 3;
      continue;
    }
    pos += length;
  }
  flush();
  out += '"';
}

std::string EncodeConfigItem(const ConfigItem& item) {
  std::string out;
  AppendConfigItem(out, item);
  return out;
}

void AppendConfigItem(std::string& out, const ConfigItem& item) {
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
