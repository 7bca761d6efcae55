// The YAML reading of the checks: faults with their positions, repeated keys without false
// alarms, and the top level of every document.
#include "check/yaml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ciconfig::check {
namespace {

std::string Describe(const YamlReading& reading) {
  if (reading.fault) {
    return std::to_string(reading.fault->at.line) + ":" + std::to_string(reading.fault->at.column) +
           " " + reading.fault->message;
  }
  return std::string(check::Describe(reading.top_level)) + " " +
         std::to_string(reading.top_level_at.line) + ":" +
         std::to_string(reading.top_level_at.column);
}

TEST(ReadYamlTest, ReportsFaultsRepeatedKeysAndTopLevels) {
  struct Case {
    std::string text;
    std::string reading;
  };
  const Case cases[] = {
      {"steps:\n  - name: a\n", "a mapping 1:1"},
      // Keys repeat freely across mappings; only one mapping holding a key twice is a fault.
      {"steps:\n  - name: a\n  - name: b\nname: c\n", "a mapping 1:1"},
      {"a: {b: 1, c: {b: 2}}\n", "a mapping 1:1"},
      {"steps:\n  - name: a\n    image: x\n    name: b\n",
       "4:5 duplicate key \"name\" (first at line 2)"},
      {"a: {b: 1, b: 2}\n", "1:11 duplicate key \"b\" (first at line 1)"},
      // Merge keys may stand several times; keys that are collections are not compared.
      {"base: &b {x: 1}\nmore: &m {y: 2}\njob:\n  <<: *b\n  <<: *m\n", "a mapping 1:1"},
      {"? [a]\n: 1\n? [a]\n: 2\n", "a mapping 1:1"},
      {"key: [a, b\n",
       "2:1 did not find expected ',' or ']' (while parsing a flow sequence at "
       "line 1, column 6)"},
      {"a: 1\n\tb: 2\n",
       "2:1 found a tab character that violates indentation (while scanning a plain scalar at "
       "line 1, column 4)"},
      // Encoding faults are placed by character, after a byte-order mark that takes no column.
      {"\xEF\xBB\xBF\xC3\xA9: \"\xFF\"\n", "1:5 invalid leading UTF-8 octet"},
      {"\xEF\xBB\xBF"
       "a: 1\n",
       "a mapping 1:1"},
      {"- a\n", "a sequence 1:1"},
      {"plain text\n", "a scalar 1:1"},
      {"", "nothing 1:1"},
      {"# only a comment\n", "nothing 1:1"},
      {"---\n", "a scalar 2:1"},
      // Every document counts: the first one whose top level is no mapping is named.
      {"a: 1\n---\n- b\n---\nc\n", "a sequence 3:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ReadYaml(c.text)), c.reading) << c.text;
  }
}

std::string Repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Texts whose structure would cost the parser more than their size: deep nesting, deep flow
// collections (the parser's work per token grows with their depth), many tag directives (each
// is compared with every earlier one). They are refused at the first node or directive past the
// limit, and are marked as refused rather than invalid.
TEST(ReadYamlTest, RefusesNestingAndDirectivesBeyondTheLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::string reading;
  };
  const std::string tags = "%TAG !t0! tag:example.com,2024:\n";
  std::string directives;
  for (int i = 0; i < 65; ++i) {
    directives += "%TAG !t" + std::to_string(i) + "! tag:example.com,2024:\n";
  }
  const std::string document = "---\na: !t0!x 1\n";
  // "a:" at indents 1 to 1000, each a mapping inside the one before, all inside the top level.
  std::string nested_mappings;
  for (int i = 1; i <= 1000; ++i) nested_mappings += std::string(i, ' ') + "a:\n";
  const Case cases[] = {
      {"block nesting at the limit", Repeat("- ", 1000) + "x\n", "a sequence 1:1"},
      {"block nesting past it", Repeat("- ", 1001) + "x\n",
       "1:2001 nesting deeper than 1000 levels"},
      {"mappings past it", "a:\n" + nested_mappings + std::string(1001, ' ') + "x\n",
       "1001:1001 nesting deeper than 1000 levels"},
      {"flow nesting at the limit", "a: " + Repeat("[", 64) + Repeat("]", 64) + "\n",
       "a mapping 1:1"},
      {"flow nesting past it", "a: " + Repeat("[", 65) + Repeat("]", 65) + "\n",
       "1:68 flow collections nested deeper than 64 levels"},
      {"flow mappings past it", Repeat("{a: ", 65) + Repeat("}", 65) + "\n",
       "1:257 flow collections nested deeper than 64 levels"},
      {"tag directives at the limit", directives.substr(0, directives.rfind("%TAG")) + document,
       "a mapping 1:1"},
      {"tag directives past it", directives + document,
       "65:1 more than 64 %TAG directives for one document"},
      // Directives count per document; a later document has its own.
      {"directives of two documents",
       directives.substr(0, directives.rfind("%TAG")) + document + "...\n" + tags + document,
       "a mapping 1:1"},
      // Lines that begin with %TAG inside a quoted scalar are text, not directives.
      {"%TAG lines inside a scalar", "a: \"" + Repeat("\n%TAG !x! y", 100) + "\"\n",
       "a mapping 1:1"},
  };
  for (const Case& c : cases) {
    const YamlReading reading = ReadYaml(c.text);
    EXPECT_EQ(Describe(reading), c.reading) << c.name;
    if (reading.fault) {
      EXPECT_TRUE(reading.fault->beyond_limits) << c.name;
    }
  }
  // A syntax fault is not a refusal.
  const YamlReading invalid = ReadYaml("a: [\n");
  ASSERT_TRUE(invalid.fault);
  EXPECT_FALSE(invalid.fault->beyond_limits);
}

// Aliases are never expanded: a text of nested aliases that would expand to a billion nodes
// reads as the few events it is.
TEST(ReadYamlTest, ReadsAliasesWithoutExpandingThem) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string previous = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            Repeat(previous + ", ", 9) + previous + "]\n";
  }
  EXPECT_EQ(Describe(ReadYaml(text)), "a mapping 1:1");
  EXPECT_EQ(Describe(ReadYaml(text + "a9: *a9\n")), "11:1 duplicate key \"a9\" (first at line 10)");
}

TEST(PositionOfTest, CountsLinesAndCharactersFromOne) {
  const std::string text =
      "\xEF\xBB\xBF"
      "ab\n\xC3\xA9\xC3\xA9x\n";
  EXPECT_EQ(PositionOf(text, 3).line, 1u);
  EXPECT_EQ(PositionOf(text, 3).column, 1u);
  EXPECT_EQ(PositionOf(text, 5).column, 3u);
  EXPECT_EQ(PositionOf(text, 10).line, 2u);
  EXPECT_EQ(PositionOf(text, 10).column, 3u);
  EXPECT_EQ(PositionOf(text, 1000).line, 3u);
}

}  // namespace
}  // namespace ciconfig::check
