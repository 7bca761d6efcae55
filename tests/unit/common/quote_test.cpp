/*
 * Checks that Quote wraps text in double quotes and escapes what could not be shown plainly.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace ciconfig {
namespace {

// Uses std::string pairs so the input with a zero byte keeps its five bytes. Valid UTF-8 passes
// unchanged, but a lone \xc3 is escaped.
TEST(Quote, EscapesQuotesBackslashesControlsAndInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is not valid UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

}  // namespace
}  // namespace ciconfig
