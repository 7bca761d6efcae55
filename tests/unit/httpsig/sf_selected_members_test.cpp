// Dictionaries read for some of their members: every member is read as strictly as when the
// whole dictionary is built, so a field fails at the same place with the same reason, but only
// the members asked for are built and take elements from the budget. A dictionary at all the
// format's minimums at once (1,024 members of 256 parameters each) is thus read for one of
// its members, where building it whole goes past the budget.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig::sf {
namespace {

// 256 parameters, as many as the format requires an item to take, of every kind of value in
// turn: "k0=1;k1="s1";k2=t2;k3=:AAAA:;k4=?1;k5=-5.5;k6;k7=1...".
std::string MinimumParameters() {
  std::string out;
  for (int i = 0; i < 256; ++i) {
    const std::string n = std::to_string(i);
    const std::string values[] = {
        "=" + n, "=\"s" + n + "\"", "=t" + n, "=:AAAA:", "=?1", "=-" + n + ".5", ""};
    out += ";k" + n + values[i % 7];
  }
  return out;
}

// 1,024 members "m0" to "m1023" of 256 parameters each, with values of every kind.
std::string DictionaryAtTheMinimums() {
  const std::string params = MinimumParameters();
  const std::string values[] = {"=1", "=(a \"b\" :AAAA:)", "=\"text\"", "=?0", "", "=2.25"};
  std::string out;
  for (int i = 0; i < 1024; ++i) {
    out += (i > 0 ? ", m" : "m") + std::to_string(i) + values[i % 6] + params;
  }
  return out;
}

Result<Dictionary> ParseSelected(std::string_view field, const MemberKeys& keys) {
  ElementBudget budget;
  return ParseDictionary(std::vector<std::string_view>{field}, keys, budget);
}

TEST(SelectedMembers, ADictionaryAtAllTheMinimumsIsReadForSomeOfItsMembers) {
  const std::string field = DictionaryAtTheMinimums();
  // Built whole, it holds more than 1,024 × 257 elements, past the budget.
  const Result<Dictionary> whole = ParseDictionary(field);
  ASSERT_FALSE(whole.ok());
  EXPECT_TRUE(whole.error().message().starts_with(
      "structured fields with more than 16384 members, items and parameters at offset "))
      << whole.error().message();

  const Result<Dictionary> selected = ParseSelected(field, {"m0", "m700", "m1023", "m1024"});
  ASSERT_TRUE(selected.ok()) << selected.error().message();
  const Dictionary& dict = selected.value();
  ASSERT_EQ(dict.size(), 3u);
  // Each member comes out as it would from a dictionary of that member alone.
  for (const int i : {0, 700, 1023}) {
    const std::string key = "m" + std::to_string(i);
    const size_t start = field.find(key + (i % 6 == 4 ? ";" : "="));
    const size_t end = field.find(", m", start);
    const Result<Dictionary> alone = ParseDictionary(field.substr(start, end - start));
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    const Member* member = dict.Find(key);
    ASSERT_NE(member, nullptr) << key;
    EXPECT_EQ(*member, *alone.value().Find(key)) << key;
  }
}

TEST(SelectedMembers, BuildsOnlyTheMembersAskedForWithTheLastOfARepeatedKey) {
  const std::vector<std::string_view> lines = {"a=1, b=2;x, a=(3 4);y=5", "c, b=:AAAA:, d=?1"};
  ElementBudget budget;
  const Result<Dictionary> dict = ParseDictionary(lines, {"a", "c", "e"}, budget);
  ASSERT_TRUE(dict.ok()) << dict.error().message();
  const Result<std::string> text = Serialize(dict.value());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "a=(3 4);y=5, c");
}

// Every fault of a member that is only checked, one per rule of the parser, before and after
// the member asked for.
struct Fault {
  std::string name;
  std::string member;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

const Fault kFaults[] = {
    {"InvalidKey", "B=1"},
    {"InvalidParameterKey", "b=1;P=2"},
    {"InvalidItem", "b=@"},
    {"InvalidParameterValue", "b=1;p=@"},
    {"MinusWithoutDigit", "b=-x"},
    {"IntegerTooLong", "b=1234567890123456"},
    {"DecimalWithTooManyIntegerDigits", "b=1234567890123.5"},
    {"DecimalTooLong", "b=123456789012.1234"},
    {"DecimalWithTooManyFractionalDigits", "b=1.2345"},
    {"DecimalEndingInADot", "b=1."},
    {"InvalidEscape", R"(b="a\x")"},
    {"ControlCharacterInString", "b=\"a\x01\""},
    {"UnterminatedString", "b=\"abc"},
    {"UnterminatedByteSequence", "b=:AAAA"},
    {"InvalidBase64Character", "b=:AA!A:"},
    {"Base64OfImpossibleLength", "b=:AAAAA:"},
    {"Base64PaddingNotEndingAGroup", "b=:AAA=A:"},
    {"PaddingShortOfAGroup", "b=:AA=:"},
    {"InvalidBoolean", "b=?2"},
    {"UnterminatedInnerList", "b=(1 2"},
    {"CommaInInnerList", "b=(1,2)"},
    {"BadParameterOfAnInnerList", "b=(1 2);p=:A:"},
    {"BadItemParameterInAnInnerList", "b=(1;P 2)"},
    {"InnerListOverItsBound",
     [] {
       std::string list = "b=(";
       for (int i = 0; i < 1025; ++i) list += "1 ";
       return list + ")";
     }()},
    {"ParametersOverTheirBound",
     [] {
       std::string item = "b=1";
       for (int i = 0; i < 1025; ++i) item += ";p";
       return item;
     }()},
    {"ParametersOfAnInnerListOverTheirBound",
     [] {
       std::string list = "b=()";
       for (int i = 0; i < 1025; ++i) list += ";p=?1";
       return list;
     }()},
    {"MissingComma", "b=1 c=2"},
    {"TrailingComma", "b=1,"},
};

class FaultOfAMemberOnlyChecked : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultOfAMemberOnlyChecked, FailsWhereAndAsTheWholeDictionaryFails) {
  const std::string& faulty = GetParam().member;
  for (const std::string& field :
       {"a=1;x, " + faulty, faulty + ", a=1;x", "a=(1 2), z=\"z\", " + faulty + ", a=2"}) {
    SCOPED_TRACE(field);
    const Result<Dictionary> whole = ParseDictionary(field);
    ASSERT_FALSE(whole.ok());
    ASSERT_NE(whole.error().message().find(" at offset "), std::string::npos);
    const Result<Dictionary> selected = ParseSelected(field, {"a"});
    ASSERT_FALSE(selected.ok());
    EXPECT_EQ(selected.error().message(), whole.error().message());
    // The same when no member at all is asked for.
    const Result<Dictionary> none = ParseSelected(field, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), whole.error().message());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultOfAMemberOnlyChecked, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return info.param.name; });

// A dictionary whose fifteen members hold 1,024 elements each, then "z": 15,361 elements.
std::string FifteenFullMembersAndZ() {
  std::string params;
  for (int i = 0; i < 1023; ++i) params += ";p" + std::to_string(i);
  std::string out;
  for (int i = 0; i < 15; ++i) out += "m" + std::to_string(i) + "=1" + params + ", ";
  return out + "z";
}

TEST(SelectedMembers, OnlyTheMembersBuiltTakeElementsFromTheBudget) {
  const std::string field = FifteenFullMembersAndZ();
  const std::vector<std::string_view> lines = {field};
  // Read for "z" alone, the field takes one element a time: a thousand reads fit one budget.
  ElementBudget budget;
  for (int i = 0; i < 1000; ++i) {
    const Result<Dictionary> dict = ParseDictionary(lines, {"z"}, budget);
    ASSERT_TRUE(dict.ok()) << i << ": " << dict.error().message();
    ASSERT_EQ(dict.value().size(), 1u);
  }
  // What is left of it builds the field whole once, and not twice.
  const Result<Dictionary> first = ParseDictionary(lines, budget);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().size(), 16u);
  const Result<Dictionary> second = ParseDictionary(lines, budget);
  ASSERT_FALSE(second.ok());

  // Members asked for take their elements as a whole parse does, and fail at the same place:
  // after one whole parse, 1,023 elements are left, one short of the first member.
  ElementBudget for_whole, for_selected;
  ASSERT_TRUE(ParseDictionary(lines, for_whole).ok());
  ASSERT_TRUE(ParseDictionary(lines, for_selected).ok());
  const Result<Dictionary> whole = ParseDictionary(lines, for_whole);
  const Result<Dictionary> selected = ParseDictionary(lines, {"m0", "m1", "z"}, for_selected);
  ASSERT_FALSE(whole.ok());
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().message(),
            "structured fields with more than 16384 members, items and parameters at offset " +
                std::to_string(field.find(";p1022")));
  EXPECT_EQ(selected.error().message(), whole.error().message());
}

}  // namespace
}  // namespace ciconfig::httpsig::sf
