// Runs the public structured-field test suite: every parse case must fail or parse to its
// expected value and serialise to its canonical form; every serialisation case must fail or
// serialise to its canonical form. One test per file; each case is named in the failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig::sf {
namespace {

namespace json = boost::json;

// Each JSON file becomes one parameterised test that walks its cases. A parse case takes two paths
// to the same variant: its raw lines go through JoinLines and Parse, its expected JSON through
// ToValue, and the two values are compared before the parsed one is written by SerializeValue and
// matched with ExpectedText. A serialisation case starts from ToValue and never touches the
// parser. Refusals travel as Result errors, so an expected failure is an ordinary outcome, while
// JSON of an unexpected shape makes Boost.JSON throw and ends the test.
const std::string kSuiteDir = std::string(CICONFIG_TESTDATA) + "/structured-field-tests/";

json::array ReadCases(const std::string& file) {
  std::ifstream in(kSuiteDir + file);
  std::stringstream text;
  text << in.rdbuf();
  // A function that returns a value cannot use ASSERT, so a file that did not open is reported
  // here and the run goes on to the parse below, which throws on the empty text.
  EXPECT_TRUE(in.good()) << "cannot read " << file;
  return json::parse(text.str()).as_array();
}

// Gathers five bits per character and emits a byte whenever eight are pending. "ME" gives 12 and
// 4, so acc is 12 * 32 + 4 = 388 with ten bits; 388 >> 2 = 97 is "a", and the two bits left over
// are dropped. Input must use A-Z and 2-7, as nothing else is rejected.
std::string Base32Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = c >= 'A' && c <= 'Z' ? c - 'A' : c - '2' + 26;
    // Bits already emitted stay in acc and are shifted out at the top; the unsigned type makes
    // that well defined, and at most twelve bits are ever pending.
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The suite's JSON form of a value, turned into the model. Values without a wire form (for
// the serialisation cases) are kept as they are; only decimals beyond int64 cannot be held.
Result<BareItem> ToBareItem(const json::value& v) {
  // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 only above that, so the
  // next branch sees values from 9223372036854775808 up. A number written 1.0 is a double and
  // becomes a Decimal, not the integer 1.
  if (v.is_int64()) return BareItem(v.as_int64());
  if (v.is_uint64()) return Error("integer beyond int64");
  if (v.is_double()) {
    // A double that Decimal refuses becomes an error, which the serialisation test counts as a
    // failure to serialise.
    Result<Decimal> d = Decimal::FromDouble(v.as_double());
    if (!d.ok()) return d.error();
    return BareItem(d.value());
  }
  if (v.is_string()) return BareItem(std::string(v.as_string()));
  if (v.is_bool()) return BareItem(v.as_bool());
  // What is left must be an object that names its kind in "__type"; JSON null, for one, makes
  // as_object throw.
  const json::object& typed = v.as_object();
  const std::string type(typed.at("__type").as_string());
  if (type == "token") return BareItem(Token{std::string(typed.at("value").as_string())});
  if (type == "binary") {
    return BareItem(ByteSequence{Base32Decode(typed.at("value").as_string())});
  }
  return Error("type " + type + " is not part of this revision");
}

// Parameters are an array of [key, value] pairs rather than a JSON object, and they are set in the
// order listed.
Result<Parameters> ToParameters(const json::value& v) {
  Parameters params;
  for (const json::value& pair : v.as_array()) {
    Result<BareItem> value = ToBareItem(pair.as_array().at(1));
    if (!value.ok()) return value.error();
    params.Set(std::string(pair.as_array().at(0).as_string()), value.value());
  }
  return params;
}

Result<Item> ToItem(const json::value& v) {
  Result<BareItem> value = ToBareItem(v.as_array().at(0));
  if (!value.ok()) return value.error();
  Result<Parameters> params = ToParameters(v.as_array().at(1));
  if (!params.ok()) return params.error();
  return Item{value.value(), params.value()};
}

// An inner list is [[items], params]; an item is [bare item, params].
Result<Member> ToMember(const json::value& v) {
  // A bare item is a scalar or an object, never an array, so the first element tells the forms
  // apart: [1, []] is an item, [[[1, []]], []] an inner list holding it, and [[], []] an empty
  // inner list.
  if (!v.as_array().at(0).is_array()) {
    Result<Item> item = ToItem(v);
    if (!item.ok()) return item.error();
    return Member(item.value());
  }
  InnerList list;
  for (const json::value& item_json : v.as_array().at(0).as_array()) {
    Result<Item> item = ToItem(item_json);
    if (!item.ok()) return item.error();
    list.items.push_back(item.value());
  }
  Result<Parameters> params = ToParameters(v.as_array().at(1));
  if (!params.ok()) return params.error();
  list.params = params.value();
  return Member(list);
}

// The parsed or expected value of one case, by header type.
using Value = std::variant<Item, List, Dictionary>;

// The header type decides how the same JSON is read: an item is one pair, a list an array of
// members, and anything else is taken as a dictionary of [key, member] pairs.
Result<Value> ToValue(const std::string& type, const json::value& v) {
  if (type == "item") {
    Result<Item> item = ToItem(v);
    if (!item.ok()) return item.error();
    return Value(item.value());
  }
  if (type == "list") {
    List list;
    for (const json::value& m : v.as_array()) {
      Result<Member> member = ToMember(m);
      if (!member.ok()) return member.error();
      list.push_back(member.value());
    }
    return Value(list);
  }
  Dictionary dict;
  for (const json::value& pair : v.as_array()) {
    Result<Member> member = ToMember(pair.as_array().at(1));
    if (!member.ok()) return member.error();
    dict.Set(std::string(pair.as_array().at(0).as_string()), member.value());
  }
  return Value(dict);
}

Result<Value> Parse(const std::string& type, const std::string& text) {
  // The three parsers return different Result types; this generic lambda lifts each into
  // Result<Value> and passes an error on with its message unchanged.
  auto wrap = [](auto result) -> Result<Value> {
    if (!result.ok()) return result.error();
    return Value(result.value());
  };
  if (type == "item") return wrap(ParseItem(text));
  if (type == "list") return wrap(ParseList(text));
  return wrap(ParseDictionary(text));
}

Result<std::string> SerializeValue(const Value& value) {
  // The alternative held selects the Serialize overload at compile time, so a new alternative in
  // Value needs an overload of its own.
  return std::visit([](const auto& v) { return Serialize(v); }, value);
}

// Field lines of one field are combined with ", " before parsing.
std::string JoinLines(const json::value& lines) {
  std::string out;
  // A flag rather than a test for empty output, because an empty first line still needs its
  // separator: "" and "a" must give ", a".
  bool first = true;
  for (const json::value& line : lines.as_array()) {
    if (!first) out += ", ";
    first = false;
    out += line.as_string();
  }
  return out;
}

std::string ExpectedText(const json::object& c) {
  const json::value* canonical = c.if_contains("canonical");
  // A case without "canonical" is already in canonical form, so its own input is the expected
  // output.
  if (canonical == nullptr) return JoinLines(c.at("raw"));
  // An empty list of lines stands for an omitted field: an empty serialisation.
  return canonical->as_array().empty() ? "" : JoinLines(*canonical);
}

class ParseSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseSuite, CasesParseAndSerialiseAsListed) {
  const json::array cases = ReadCases(GetParam());
  ASSERT_FALSE(cases.empty());
  for (const json::value& case_json : cases) {
    const json::object& c = case_json.as_object();
    const std::string name(c.at("name").as_string());
    SCOPED_TRACE(GetParam() + ": " + name);
    const std::string type(c.at("header_type").as_string());
    const std::string raw = JoinLines(c.at("raw"));
    const Result<Value> parsed = Parse(type, raw);
    const bool must_fail = c.contains("must_fail") && c.at("must_fail").as_bool();
    const bool can_fail = c.contains("can_fail") && c.at("can_fail").as_bool();
    // This must come before "expected" is read, since at() throws when a case that must fail lists
    // no such key.
    if (must_fail) {
      EXPECT_FALSE(parsed.ok()) << "parsed " << raw;
      continue;
    }
    if (!parsed.ok()) {
      // "can_fail" only permits a refusal. If the input does parse, the value and its
      // serialisation are checked below like those of other cases.
      EXPECT_TRUE(can_fail) << raw << ": " << parsed.error().message();
      continue;
    }
    const Result<Value> expected = ToValue(type, c.at("expected"));
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    // Variant equality also compares which alternative is held, so a list never equals a
    // dictionary.
    EXPECT_TRUE(parsed.value() == expected.value()) << raw;
    const Result<std::string> written = SerializeValue(parsed.value());
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value(), ExpectedText(c));
  }
}

// The files are listed by hand, so one added to the suite's directory runs only once it is named
// here.
INSTANTIATE_TEST_SUITE_P(StructuredFields, ParseSuite,
                         ::testing::Values("binary.json", "boolean.json", "dictionary.json",
                                           "examples.json", "item.json", "key-generated.json",
                                           "large-generated.json", "list.json", "listlist.json",
                                           "number-generated.json", "number.json",
                                           "param-dict.json", "param-list.json",
                                           "param-listlist.json", "string-generated.json",
                                           "string.json", "token-generated.json", "token.json"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "key-generated.json" becomes "key_generated".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

class SerialisationSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(SerialisationSuite, CasesSerialiseAsListed) {
  // The parameter is relative to this subdirectory, so "key-generated.json" here is a different
  // file from the one ParseSuite reads.
  const json::array cases = ReadCases("serialisation-tests/" + GetParam());
  ASSERT_FALSE(cases.empty());
  for (const json::value& case_json : cases) {
    const json::object& c = case_json.as_object();
    SCOPED_TRACE(GetParam() + ": " + std::string(c.at("name").as_string()));
    const Result<Value> value =
        ToValue(std::string(c.at("header_type").as_string()), c.at("expected"));
    // A value the model cannot hold counts as a failed serialisation: it satisfies "must_fail" and
    // otherwise fails the assertion below with its reason.
    const Result<std::string> written =
        value.ok() ? SerializeValue(value.value()) : Result<std::string>(value.error());
    if (c.contains("must_fail") && c.at("must_fail").as_bool()) {
      EXPECT_FALSE(written.ok()) << "wrote " << (written.ok() ? written.value() : "");
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value(), ExpectedText(c));
  }
}

INSTANTIATE_TEST_SUITE_P(StructuredFields, SerialisationSuite,
                         ::testing::Values("key-generated.json", "number.json",
                                           "string-generated.json", "token-generated.json"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Dates and display strings belong to a later revision of structured fields: none of their
// inputs is a valid value here.
class LaterRevisionSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(LaterRevisionSuite, EveryInputFails) {
  const json::array cases = ReadCases(GetParam());
  ASSERT_FALSE(cases.empty());
  for (const json::value& case_json : cases) {
    const json::object& c = case_json.as_object();
    SCOPED_TRACE(GetParam() + ": " + std::string(c.at("name").as_string()));
    const std::string raw = JoinLines(c.at("raw"));
    // The case's own "must_fail" and "expected" are not consulted, so inputs the suite lists as
    // valid have to be refused too.
    EXPECT_FALSE(Parse(std::string(c.at("header_type").as_string()), raw).ok()) << raw;
  }
}

INSTANTIATE_TEST_SUITE_P(StructuredFields, LaterRevisionSuite,
                         ::testing::Values("date.json", "display-string.json"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace ciconfig::httpsig::sf
