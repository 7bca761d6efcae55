// Queries in the form encoding: which ones read as name=value pairs (a table written out by
// hand, and every short text over the characters that matter against a plain model that
// splits the query into names and values first), and how "@query-param" finds parameters by
// their encoded names, up to 1,024 of them.
#include "httpsig/query.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace ciconfig::httpsig {
namespace {

TEST(QueryTest, WellFormedQueriesAreThoseWhoseEscapesAllHaveTwoHexDigits) {
  struct Case {
    std::string query;
    bool well_formed;
  };
  const Case cases[] = {
      {"", true},
      {"a=1", true},
      {"a", true},
      {"=", true},
      {"&&", true},
      {"a=1&b=2&a=3", true},
      {"a+b=c+d", true},
      {"%41=%42", true},
      {"%aF=%Fa&%00", true},
      {"a=b=c", true},
      {"a=%25", true},
      {"a=%e2%82%ac", true},
      {"x=this%20is%20a%20big%0Avalue&bar=with+plus+whitespace", true},
      {"%", false},
      {"%4", false},
      {"%zz", false},
      {"%4=1", false},
      {"a%2=b", false},
      {"a=%4", false},
      {"a=%g1", false},
      {"a=%1g", false},
      {"a=%%41", false},
      {"a=%41%", false},
      {"a=%2&b=3", false},
      {"a=1&&b=%2", false},
      {"=%", false},
      {"%=", false},
      {"a=1&%", false},
      {"a=%2=3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWellFormedQuery(c.query), c.well_formed) << c.query;
  }
}

// Whether one name or value decodes: each "%" within it followed by two hex digits within it.
bool PartDecodes(std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !std::isxdigit(static_cast<unsigned char>(part[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The query split at "&" into pieces and each piece at its first "=" into a name and a value,
// every one of which must decode.
bool PiecesDecode(std::string_view query) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (!PartDecodes(piece.substr(0, eq))) return false;
    if (eq != std::string_view::npos && !PartDecodes(piece.substr(eq + 1))) return false;
  }
  return true;
}

TEST(QueryTest, EveryShortQueryIsWellFormedExactlyWhenItsNamesAndValuesDecode) {
  const std::string_view alphabet = "%&=a1F+g";
  int well_formed = 0;
  for (int length = 0; length <= 6; ++length) {
    std::vector<size_t> digits(static_cast<size_t>(length), 0);
    for (;;) {
      std::string query;
      for (const size_t d : digits) query += alphabet[d];
      const bool expected = PiecesDecode(query);
      ASSERT_EQ(IsWellFormedQuery(query), expected) << query;
      well_formed += expected;
      size_t at = 0;
      while (at < digits.size() && ++digits[at] == alphabet.size()) digits[at++] = 0;
      if (at == digits.size()) break;
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(well_formed, 10000);
}

TEST(QueryTest, ParametersAreFoundByTheirEncodedNamesWithTheirValuesInOrder) {
  const std::string query = "a=1&b=2&&a=3&a%41=4&a+b=5&%7E&c==6&a=7&=8&%C3%A9=9";
  const Result<QueryParams> params = QueryParams::Read(query);
  ASSERT_TRUE(params.ok()) << params.error().message();
  struct Case {
    std::string name;
    std::vector<std::string_view> values;
  };
  const Case cases[] = {
      {"a", {"1", "3", "7"}}, {"b", {"2"}}, {"aA", {"4"}},    {"a%20b", {"5"}}, {"~", {""}},
      {"c", {"=6"}},          {"", {"8"}},  {"%C3%A9", {"9"}}};
  for (const Case& c : cases) {
    const std::vector<std::string_view>* values = params.value().Find(c.name);
    ASSERT_NE(values, nullptr) << c.name;
    EXPECT_EQ(*values, c.values) << c.name;
  }
  for (const std::string_view absent : {"a%41", "a+b", "%7E", "A", "d", "%c3%a9"}) {
    EXPECT_EQ(params.value().Find(absent), nullptr) << absent;
  }
}

TEST(QueryTest, AtMost1024ParametersAreRead) {
  // Empty pieces are no parameters.
  std::string query = "&&";
  for (int i = 0; i < 1023; ++i) query += "p" + std::to_string(i) + "=" + std::to_string(i) + "&&";
  const std::string full = query + "last=1";
  const Result<QueryParams> params = QueryParams::Read(full);
  ASSERT_TRUE(params.ok()) << params.error().message();
  ASSERT_NE(params.value().Find("last"), nullptr);
  EXPECT_EQ(*params.value().Find("p1022"), std::vector<std::string_view>{"1022"});

  for (const std::string& over : {full + "&x", full + "&x&%zz&" + std::string(100000, 'y')}) {
    const Result<QueryParams> refused = QueryParams::Read(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "query with more than 1024 parameters");
  }
}

TEST(QueryTest, NamesAndValuesAreWrittenInTheirEncodedForm) {
  struct Case {
    std::string form_encoded;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"azAZ09-._~", "azAZ09-._~"},
      {"a+b", "a%20b"},
      {"%41%2a%2A", "A%2A%2A"},
      {"%7e%7E", "~~"},
      {"%25", "%25"},
      {"\xC3\xA9/?:@!$'()*,;", "%C3%A9%2F%3F%3A%40%21%24%27%28%29%2A%2C%3B"},
      {"%0A%00", "%0A%00"},
      // A "%" that begins no escape stands for itself.
      {"%zz%4", "%25zz%254"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    AppendQueryEncoded(out, c.form_encoded);
    EXPECT_EQ(out, "kept:" + c.encoded) << c.form_encoded;
  }
}

}  // namespace
}  // namespace ciconfig::httpsig
