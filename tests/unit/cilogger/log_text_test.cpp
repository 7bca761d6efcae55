// Texts written into records: what could end a line, forge a record or drive a terminal is
// escaped, invalid UTF-8 is shown byte by byte, long texts are cut, and everything else is
// written exactly as given.
#include "cilogger/log_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/utf8.h"

namespace ciconfig::cilogger {
namespace {

std::string LogText(std::string_view text) {
  std::string out = "[";  // appends to what is there
  AppendLogText(out, text);
  EXPECT_EQ(out.substr(0, 1), "[");
  return out.substr(1);
}

TEST(LogText, EscapesControlsAndInvalidUtf8AndKeepsEverythingElse) {
  struct Case {
    std::string name;
    std::string text;
    std::string written;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      // Unchanged.
      {"plain", "read all workflows", "read all workflows"},
      {"empty", "", ""},
      {"printable ASCII", " !~{}[]\"'%q", " !~{}[]\"'%q"},
      {"backslashes stay", R"(C:\dir\n and \x1b)", R"(C:\dir\n and \x1b)"},
      {"two-byte letters", "gr\u00fc\u00dfe", "gr\u00fc\u00dfe"},
      {"no-break space after the C1 block", "\xc2\xa0", "\xc2\xa0"},
      {"three-byte text", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"box drawing", "\u2514\u2500", "\u2514\u2500"},
      {"four-byte emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"neighbours of the separators", "\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},
      {"neighbours of the isolates", "\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
      // C0 controls and DEL.
      {"line feed", "a\nb", "a\\nb"},
      {"forged record", "x.yaml\n12:00:00 ERROR forged", "x.yaml\\n12:00:00 ERROR forged"},
      {"carriage return", "a\r\nb", "a\\r\\nb"},
      {"tab", "\tindented", "\\tindented"},
      {"escape sequences", "\x1b[31mred\x1b[0m\x1b]0;title\x07",
       "\\x1b[31mred\\x1b[0m\\x1b]0;title\\x07"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"other C0", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      // C1 controls, encoded as UTF-8.
      {"C1 first", "\xc2\x80", "\\u0080"},
      {"next line",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"CSI",
       "\xc2\x9b"
       "2J",
       "\\u009b2J"},
      {"C1 last", "\xc2\x9f", "\\u009f"},
      // Line and paragraph separators, bidirectional controls.
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"right-to-left override in a name", "evil\xe2\x80\xaelmy.yaml", "evil\\u202elmy.yaml"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u2066\\u2067\\u2068\\u2069"},
      // Invalid UTF-8, one escape per byte.
      {"lone continuation", "a\x80z", "a\\x80z"},
      {"bytes never in UTF-8", "\xfe\xff\xc0\xc1\xf5", "\\xfe\\xff\\xc0\\xc1\\xf5"},
      {"two-byte cut by the end", "a\xc3", "a\\xc3"},
      {"three-byte cut by the end", "\xe2\x80", "\\xe2\\x80"},
      {"four-byte cut before text", "\xf0\x9f\x98z", "\\xf0\\x9f\\x98z"},
      {"truncated separator before a line feed", "\xe2\x80\n", "\\xe2\\x80\\n"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong line feed", "\xc0\x8a", "\\xc0\\x8a"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"overlong separator", "\xf0\x82\x80\xa8", "\\xf0\\x82\\x80\\xa8"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.text), c.written) << c.name;
}

TEST(LogText, ABytesEscapeDoesNotDependOnItsPlaceInTheText) {
  // Plain text is scanned several bytes at a time; a byte to escape is found wherever it is,
  // and the printable bytes next to the boundaries (space, tilde) are never escaped.
  const std::string filler = "0123456789 abcdefghijklmnopqrstuvwxyz~";
  const std::pair<char, std::string> specials[] = {
      {'\0', "\\x00"},   {'\n', "\\n"},     {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"},
      {'\x80', "\\x80"}, {'\xff', "\\xff"}, {'\xc3', "\\xc3"},
  };
  for (size_t at = 0; at <= filler.size(); ++at) {
    for (const auto& [byte, escape] : specials) {
      std::string text = filler;
      text.insert(at, 1, byte);
      const std::string expected = filler.substr(0, at) + escape + filler.substr(at);
      EXPECT_EQ(LogText(text), expected)
          << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
    }
  }
  EXPECT_EQ(LogText(filler + filler), filler + filler);
}

// Valid characters that are shown as escapes: C1 controls, separators, bidirectional controls.
bool IsShownAsEscape(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The code points of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> Decode(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[pos]);
    char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (text[pos + i] & 0x3f);
    out += cp;
    pos += length;
  }
  return out;
}

TEST(LogText, AnyTextIsShownAsPrintableValidUtf8) {
  // Random texts built from pieces that matter: printable and control bytes, stray bytes of
  // multi-byte sequences, and whole characters, escaped or not.
  const std::string pieces[] = {"a",
                                " ",
                                "~",
                                "\\",
                                "\n",
                                "\r",
                                "\t",
                                "\x1b",
                                "\x7f",
                                std::string(1, '\0'),
                                "\x80",
                                "\xbf",
                                "\xc2",
                                "\xe2",
                                "\xf0",
                                "\xff",
                                "\xc2\x85",
                                "\xc2\xa0",
                                "\xe2\x80",
                                "\xe2\x80\xae",
                                "\xe2\x81\xa9",
                                "\xe2\x80\x94",
                                "\xf0\x9f\x98\x80",
                                "\xed\xa0\x80",
                                "\xc0\x8a"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    const std::string shown = LogText(text);
    for (const char c : shown) {
      const auto byte = static_cast<unsigned char>(c);
      ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << testing::PrintToString(text);
    }
    const std::optional<std::u32string> characters = Decode(shown);
    ASSERT_TRUE(characters) << testing::PrintToString(text);
    for (const char32_t cp : *characters) {
      ASSERT_FALSE(IsShownAsEscape(cp)) << testing::PrintToString(text);
    }
    ASSERT_LE(shown.size(), 4 * text.size());
    // Text that needs no escape is shown exactly as it is.
    const std::optional<std::u32string> given = Decode(text);
    const bool plain = given && std::none_of(given->begin(), given->end(), [](char32_t cp) {
                         return cp < 0x20 || cp == 0x7f || IsShownAsEscape(cp);
                       });
    if (plain) {
      ASSERT_EQ(shown, text);
    }
  }
}

TEST(LogText, LongTextsAreCutAtACharacterWithTheBytesLeftOut) {
  const std::string limit(kMaxLogTextBytes, 'a');
  ASSERT_EQ(limit.size(), 8192u);
  EXPECT_EQ(LogText(limit), limit);
  EXPECT_EQ(LogText(limit + "b"), limit + "... [1 more byte]");
  EXPECT_EQ(LogText(limit + std::string(1000000 - limit.size(), 'b')),
            limit + "... [991808 more bytes]");

  // A character that the limit would split is left out whole.
  const std::string before(kMaxLogTextBytes - 1, 'a');
  EXPECT_EQ(LogText(before + "\xc3\xa9"), before + "... [2 more bytes]");
  EXPECT_EQ(LogText(before + "\xf0\x9f\x98\x80z"), before + "... [5 more bytes]");
  const std::string short_of(kMaxLogTextBytes - 2, 'a');
  EXPECT_EQ(LogText(short_of + "\xe2\x80\xa8z"), short_of + "... [4 more bytes]");
  EXPECT_EQ(LogText(short_of + "\xc3\xa9\xc3\xa9"), short_of + "\xc3\xa9... [2 more bytes]");

  // The limit counts the text's own bytes, not those of its escapes.
  const std::string feeds(kMaxLogTextBytes, '\n');
  std::string escaped;
  for (size_t i = 0; i < kMaxLogTextBytes; ++i) escaped += "\\n";
  EXPECT_EQ(LogText(feeds), escaped);
  EXPECT_EQ(LogText(feeds + "\n\n"), escaped + "... [2 more bytes]");
}

}  // namespace
}  // namespace ciconfig::cilogger
