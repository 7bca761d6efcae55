// The bounds on what one structured field may hold: 1,024 members of a dictionary or list,
// 1,024 items of an inner list, 1,024 parameters of an item or inner list, 16,384 members,
// items and parameters in all. A field at a bound parses whole; one element more is refused
// with a reason that names the bound and the offset where the excess element begins, so the
// parse provably stops there: garbage after it is never read.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig::sf {
namespace {

enum class Kind { kItem, kList, kDictionary };

// A field made of `prefix`, then elements element(0), element(1), ... joined by `separator`,
// then `suffix`.
struct Bound {
  std::string name;
  Kind kind;
  std::string prefix;
  std::function<std::string(int)> element;
  std::string separator;
  std::string suffix;
  int limit;              // elements of this field that still parse
  std::string reason;     // the refusal of one more, before " at offset N"
  bool canonical = true;  // whether a field at the bound is written back as it came

  std::string Field(int count, std::string_view garbage = "") const {
    std::string out = prefix;
    for (int i = 0; i < count; ++i) out += (i > 0 ? separator : "") + element(i);
    if (!garbage.empty()) out += separator + std::string(garbage);
    return out + suffix;
  }
  // Where element number `limit` (counting from 0) begins.
  size_t ExcessOffset() const {
    const std::string before = Field(limit);
    return before.size() - suffix.size() + separator.size();
  }
};

void PrintTo(const Bound& bound, std::ostream* out) { *out << bound.name; }

// The result of parsing `text` as `kind`, written back.
Result<std::string> ParseAndWrite(Kind kind, const std::string& text) {
  const auto write = [](const auto& parsed) -> Result<std::string> {
    if (!parsed.ok()) return parsed.error();
    return Serialize(parsed.value());
  };
  switch (kind) {
    case Kind::kItem:
      return write(ParseItem(text));
    case Kind::kList:
      return write(ParseList(text));
    default:
      return write(ParseDictionary(text));
  }
}

std::string Number(int i) { return std::to_string(i); }

// "m0=1;p0;...;p1022, m1=1;p0;...;p1022, ...": `count` members of 1,024 elements each.
std::string FullMembers(int count) {
  std::string params;
  for (int i = 0; i < 1023; ++i) params += ";p" + Number(i);
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", m" : "m") + Number(i) + "=1" + params;
  return out;
}

const Bound kBounds[] = {
    {"DictionaryMembers", Kind::kDictionary, "", [](int i) { return "m" + Number(i); }, ", ", "",
     1024, "dictionary with more than 1024 members"},
    {"RepeatedDictionaryKeysCountEachTime", Kind::kDictionary, "", [](int) { return "a=1"; }, ", ",
     "", 1024, "dictionary with more than 1024 members", /*canonical=*/false},
    {"ListMembers", Kind::kList, "", Number, ", ", "", 1024, "list with more than 1024 members"},
    {"InnerListItems", Kind::kList, "(", Number, " ", ")", 1024,
     "inner list with more than 1024 items"},
    {"InnerListItemsOfADictionaryMember", Kind::kDictionary, "a=1, b=(", Number, " ", ")", 1024,
     "inner list with more than 1024 items"},
    {"ItemParameters", Kind::kItem, "tok", [](int i) { return ";p" + Number(i); }, "", "", 1024,
     "more than 1024 parameters"},
    {"RepeatedParameterKeysCountEachTime", Kind::kItem, "tok", [](int) { return ";p=2"; }, "", "",
     1024, "more than 1024 parameters", /*canonical=*/false},
    {"InnerListParameters", Kind::kList, "(a b)", [](int i) { return ";p" + Number(i) + "=?0"; },
     "", "", 1024, "more than 1024 parameters"},
    {"ParametersOfADictionaryMember", Kind::kDictionary, "a=1, b",
     [](int i) { return ";p" + Number(i) + "=\"x\""; }, "", "", 1024, "more than 1024 parameters"},
    // Fifteen members of 1,024 elements each, then a member of one: 1,023 parameters more
    // fill the field's 16,384 elements.
    {"ElementsOfAField", Kind::kDictionary, FullMembers(15) + ", z=1",
     [](int i) { return ";p" + Number(i); }, "", "", 1023,
     "structured fields with more than 16384 members, items and parameters"},
    // Fifteen inner lists of 1,023 items each, then one whose 1,024th item would be the
    // field's 16,385th element.
    {"ItemsOfAField", Kind::kList,
     [] {
       std::string lists;
       for (int i = 0; i < 15; ++i) {
         lists += "(";
         for (int j = 0; j < 1023; ++j) lists += (j > 0 ? " " : "") + Number(j);
         lists += "), ";
       }
       return lists + "(";
     }(),
     Number, " ", ")", 1023,
     "structured fields with more than 16384 members, items and parameters"},
};

class StructuredFieldBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(StructuredFieldBounds, TheBoundParsesWhole) {
  const Bound& bound = GetParam();
  const std::string field = bound.Field(bound.limit);
  const Result<std::string> written = ParseAndWrite(bound.kind, field);
  ASSERT_TRUE(written.ok()) << written.error().message();
  if (bound.canonical) {
    EXPECT_EQ(written.value(), field);
  }
}

TEST_P(StructuredFieldBounds, OneMoreIsRefusedWhereItBeginsWhateverFollows) {
  const Bound& bound = GetParam();
  const std::string expected = bound.reason + " at offset " + std::to_string(bound.ExcessOffset());
  for (const std::string& field :
       {bound.Field(bound.limit + 1), bound.Field(bound.limit + 1, "!garbage"),
        bound.Field(bound.limit + 500, "(unterminated \"string")}) {
    const Result<std::string> written = ParseAndWrite(bound.kind, field);
    ASSERT_FALSE(written.ok()) << "parsed a field of " << field.size() << " bytes";
    EXPECT_EQ(written.error().message(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Bounds, StructuredFieldBounds, ::testing::ValuesIn(kBounds),
                         [](const auto& info) { return info.param.name; });

// Parses that share a budget hold its 16,384 elements together: two fields of 8,193 elements,
// each of which parses alone, do not parse one after the other. The second stops at its
// 8,192nd element, the last parameter of its eighth member.
TEST(StructuredFieldBoundsOfRequests, FieldsThatShareABudgetHoldItsElementsTogether) {
  const std::string field = FullMembers(8) + ", z";
  const std::vector<std::string_view> lines = {field};
  ASSERT_TRUE(ParseDictionary(lines).ok());

  ElementBudget budget;
  const Result<Dictionary> first = ParseDictionary(lines, budget);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().size(), 9u);
  const Result<Dictionary> second = ParseDictionary(lines, budget);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "structured fields with more than 16384 members, items and parameters at offset " +
                std::to_string(field.find(";p1022", FullMembers(7).size())));
}

// Field lines are joined before they are read, so the bounds hold for the field, not for
// each line.
TEST(StructuredFieldBoundsOfLines, MembersOfAllLinesCountTogether) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    std::string line;
    for (int j = 0; j < 256; ++j) line += (j > 0 ? ", m" : "m") + Number(i * 256 + j);
    lines.push_back(line);
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());
  const Result<Dictionary> full = ParseDictionary(views);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full.value().size(), 1024u);

  // The fifth line begins after the four joined with ", ", and ", " more.
  const size_t excess = lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size() + 8;
  views.push_back("extra");
  const Result<Dictionary> over = ParseDictionary(views);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "dictionary with more than 1024 members at offset " + std::to_string(excess));
}

}  // namespace
}  // namespace ciconfig::httpsig::sf
