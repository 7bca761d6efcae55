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
