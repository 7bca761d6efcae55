// The request decoder and the reply writer of the configuration endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/reply_json.h"
#include "endpoint/request_json.h"

namespace ciconfig::endpoint {
namespace {

using namespace std::string_literals;

constexpr ReceivedItems kModes[] = {ReceivedItems::kKeep, ReceivedItems::kCheckOnly,
                                    ReceivedItems::kKeepEncoded};

std::string ModeName(ReceivedItems received) {
  return received == ReceivedItems::kKeep        ? ""
         : received == ReceivedItems::kCheckOnly ? ", check only"
                                                 : ", kept for a reply";
}

std::string Nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct DecodeCase {
  const char* what;
  std::string body;
  std::string owner, name, event;
  int64_t id = 0;
  int64_t number = 0;
  size_t items = 0;
};

TEST(DecodeWoodpeckerRequest, FillsDeclaredMembersAndIgnoresTheRest) {
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", "", "", ""},
      {"null", "null", "", "", ""},
      {"whitespace around", " \t\r\n{} \n", "", "", ""},
      {"every member",
       R"({"repo":{"id":7,"owner":"acme","name":"my-service-api"},"pipeline":{"number":42,)"
       R"("event":"push"},"netrc":{"machine":"git.example.com","login":"bot","password":"pw",)"
       R"("type":"basic"},"configuration":[{"name":"a.yaml","data":"x: 1"},null]})",
       "acme", "my-service-api", "push", 7, 42, 2},
      {"keys in other letter case",
       R"({"Repo":{"NAME":"a","Owner":"o"},"PIPELINE":{"eVeNt":"tag"}})", "o", "a", "tag"},
      {"key with long s folds to s",
       "{\"pipeline\":{\"event\":\"x\"},\"netrc\":{\"pa\xC5\xBFsword\":\"p\"}}", "", "", "x"},
      {"keys and texts with escapes", R"({"repo":{"n\u0061me":"a\u00e9\n\"q\""}})", "",
       "a\xC3\xA9\n\"q\"", ""},
      {"unknown keys at every depth",
       R"({"other":{"repo":{"name":5}},"repo":{"extra":[1,{"name":true}],"name":"r",)"
       R"("forge_url":{"a":[null,1.5e300,-1]}},"pipeline":{"event":"push","x":[[]]}})",
       "", "r", "push"},
      {"absent and null members keep zero values",
       R"({"repo":null,"pipeline":{"event":null,"number":null},"configuration":null})", "", "", ""},
      {"a repeated key decodes into the same member",
       R"({"repo":{"name":"first"},"Repo":{"owner":"o"},"repo":{"name":"last"}})", "o", "last", ""},
      {"second value after the first is not read", R"({"repo":{"name":"a"}}{"repo":{"name":"b"}})",
       "", "a", ""},
      {"bytes after the first value are not read", R"({"repo":{"name":"a"}} ]]garbage)", "", "a",
       ""},
      {"bytes that are not UTF-8 become U+FFFD", "{\"repo\":{\"name\":\"a\xFF\xE2\x82z\"}}", "",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", ""},
      {"int64 limits",
       R"({"repo":{"id":-9223372036854775808},"pipeline":{"number":9223372036854775807}})", "", "",
       "", INT64_MIN, INT64_MAX},
      {"minus zero is an integer", R"({"repo":{"id":-0}})", "", "", ""},
      {"deeply nested ignored value", "{\"x\":" + Nested(9000, "{\"a\":1}") + "}", "", "", ""},
  };
  for (const DecodeCase& c : cases) {
    // Items that are only checked, or kept for a reply, decode everything else alike.
    for (const ReceivedItems received : kModes) {
      SCOPED_TRACE(std::string(c.what) + ModeName(received));
      const Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(c.body, received);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      const WoodpeckerRequest& r = decoded.value();
      EXPECT_EQ(r.Repo.Owner, c.owner);
      EXPECT_EQ(r.Repo.Name, c.name);
      EXPECT_EQ(r.Pipeline.Event, c.event);
      EXPECT_EQ(r.Repo.ID, c.id);
      EXPECT_EQ(r.Pipeline.Number, c.number);
      EXPECT_EQ(r.Configuration.size(), received == ReceivedItems::kCheckOnly ? 0 : c.items);
    }
  }
}

std::string ItemList(size_t count) {
  std::string body = R"({"repo":{"name":"after"},"configuration":[)";
  for (size_t i = 0; i < count; ++i) body += i > 0 ? R"(,{"name":"n"})" : R"({"name":"n"})";
  return body + R"(],"pipeline":{"event":"push"}})";
}

TEST(DecodeWoodpeckerRequest, KeepsAtMostTheBoundOfItemsAndChecksAnyNumber) {
  const Result<WoodpeckerRequest> at_bound = DecodeWoodpeckerRequest(ItemList(kMaxReceivedItems));
  ASSERT_TRUE(at_bound.ok()) << at_bound.error().message();
  EXPECT_EQ(at_bound.value().Configuration.size(), kMaxReceivedItems);
  EXPECT_EQ(at_bound.value().Configuration.back().Name, "n");

  const std::string beyond = ItemList(kMaxReceivedItems + 1);
  const Result<WoodpeckerRequest> refused = DecodeWoodpeckerRequest(beyond);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "field configuration holds more than 4096 items");
  // A syntax fault after the list still outranks it.
  std::string broken = beyond;
  broken.insert(broken.size() - 1, ",");
  EXPECT_EQ(DecodeWoodpeckerRequest(broken).error().message().rfind("invalid character", 0), 0u);

  const Result<WoodpeckerRequest> checked =
      DecodeWoodpeckerRequest(ItemList(3 * kMaxReceivedItems), ReceivedItems::kCheckOnly);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_TRUE(checked.value().Configuration.empty());
  EXPECT_EQ(checked.value().Repo.Name, "after");
  EXPECT_EQ(checked.value().Pipeline.Event, "push");
}

TEST(DecodeWoodpeckerRequest, DecodesNetrcAndConfiguration) {
  const Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(
      R"({"netrc":{"machine":"m","login":"l","password":"p","type":"t"},)"
      R"("configuration":[{"name":"n1","data":"d1"},{"Data":"d2"}],)"
      R"("configuration":[{"name":"n3"},null,{"name":"n4","data":"d4","x":{}}]})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const WoodpeckerRequest& r = decoded.value();
  EXPECT_EQ(r.Netrc.Machine, "m");
  EXPECT_EQ(r.Netrc.Login, "l");
  EXPECT_EQ(r.Netrc.Password, "p");
  EXPECT_EQ(r.Netrc.Type, "t");
  // A repeated list replaces the earlier one; null items stay as empty items.
  ASSERT_EQ(r.Configuration.size(), 3u);
  EXPECT_EQ(r.Configuration[0].Name, "n3");
  EXPECT_EQ(r.Configuration[0].Data, "");
  EXPECT_EQ(r.Configuration[1].Name, "");
  EXPECT_EQ(r.Configuration[2].Name, "n4");
  EXPECT_EQ(r.Configuration[2].Data, "d4");
}

struct FailCase {
  const char* what;
  std::string body;
  std::string message;
};

TEST(DecodeWoodpeckerRequest, DescribesEachFault) {
  const std::string long_text(5000, 'a');
  const std::vector<FailCase> cases = {
      {"empty body", "", "EOF"},
      {"only whitespace", " \r\n\t", "EOF"},
      {"cut off inside the object", R"({"repo":{"name":"my-serv)", "unexpected EOF"},
      {"cut off after a key", R"({"repo":)", "unexpected EOF"},
      {"cut off inside a literal", "nul", "unexpected EOF"},
      {"cut off inside an ignored array", R"({"x":[1,2)", "unexpected EOF"},
      {"text member given a number", R"({"repo":{"name":5}})",
       "cannot decode number into field repo.name of type string"},
      {"text member given an object", R"({"pipeline":{"event":{"a":"push"}}})",
       "cannot decode object into field pipeline.event of type string"},
      {"netrc text given a bool", R"({"netrc":{"password":false}})",
       "cannot decode bool into field netrc.password of type string"},
      {"record given an array", R"({"pipeline":["push"]})",
       "cannot decode array into field pipeline of type object"},
      {"record given a text", R"({"repo":"acme/api"})",
       "cannot decode string into field repo of type object"},
      {"list given an object", R"({"configuration":{}})",
       "cannot decode object into field configuration of type array"},
      {"list item given a text", R"({"configuration":["a"]})",
       "cannot decode string into field configuration of type object"},
      {"list item member given a bool", R"({"configuration":[{"data":true}]})",
       "cannot decode bool into field configuration.data of type string"},
      {"integer given a text", R"({"repo":{"id":"7"}})",
       "cannot decode string into field repo.id of type int64"},
      {"integer given a fraction", R"({"repo":{"id":1.5}})",
       "cannot decode number 1.5 into field repo.id of type int64"},
      {"integer given an exponent", R"({"pipeline":{"number":1e2}})",
       "cannot decode number 1e2 into field pipeline.number of type int64"},
      {"integer above int64", R"({"repo":{"id":9223372036854775808}})",
       "cannot decode number 9223372036854775808 into field repo.id of type int64"},
      {"integer below int64", R"({"repo":{"id":-9223372036854775809}})",
       "cannot decode number -9223372036854775809 into field repo.id of type int64"},
      {"request given an array", "[]", "cannot decode array into the request of type object"},
      {"request given a text", R"("x")", "cannot decode string into the request of type object"},
      {"request given a number", "5", "cannot decode number into the request of type object"},
      {"the first type fault is the one reported", R"({"repo":{"name":1,"owner":2}})",
       "cannot decode number into field repo.name of type string"},
      {"a syntax fault outranks an earlier type fault", R"({"repo":{"name":5},})",
       "invalid character '}' at offset 19"},
      {"a cut-off body outranks an earlier type fault", R"({"repo":{"name":5})", "unexpected EOF"},
      {"missing colon", R"({"a" 1})", "invalid character '1' at offset 5"},
      {"stray character", "x", "invalid character 'x' at offset 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0"},
      {"control character in a text", "{\"a\":\"\x01\"}", "invalid character '\\x01' at offset 6"},
      {"fault after a long text", "{\"x\":\"" + long_text + "\"]",
       "invalid character ']' at offset 5007"},
      {"nesting beyond the limit", Nested(10001, ""), "exceeded max depth"},
      {"bad hex digit in an escape", R"({"a":"\u12x4"})", "expected hex digit at offset 10"},
      {"exponent beyond reach", R"({"a":1e99999999999999999999})",
       "exponent overflow at offset 16"},
  };
  for (const FailCase& c : cases) {
    // Items that are only checked, or kept for a reply, fail alike.
    for (const ReceivedItems received : kModes) {
      SCOPED_TRACE(std::string(c.what) + ModeName(received));
      const Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(c.body, received);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message(), c.message);
      // Programs tell an incomplete body by its code, not by the text.
      const Error::Code code = c.message == "EOF"              ? Error::Code::kNoValue
                               : c.message == "unexpected EOF" ? Error::Code::kTruncated
                                                               : Error::Code::kFailed;
      EXPECT_EQ(decoded.error().code(), code);
    }
  }
}

// As the CI server's own JSON reader: a surrogate escape without its other half, or the halves
// in the wrong order, is U+FFFD, and what follows it is read on its own.
TEST(DecodeWoodpeckerRequest, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\ud800)", fffd},
      {R"(a\udbffb)", "a" + fffd + "b"},
      {R"(\uDC00)", fffd},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\ud800\\ud800)", fffd + "\\ud800"},
      {R"(\\ud800)", "\\ud800"},
  };
  for (const auto& [escaped, text] : cases) {
    SCOPED_TRACE(escaped);
    const std::string body =
        R"({"repo":{"name":")" + escaped + R"("},"configuration":[{"data":")" + escaped + R"("}]})";
    for (const ReceivedItems received : {ReceivedItems::kKeep, ReceivedItems::kCheckOnly}) {
      const Result<WoodpeckerRequest> decoded = DecodeWoodpeckerRequest(body, received);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded.value().Repo.Name, text);
      if (received == ReceivedItems::kKeep) {
        ASSERT_EQ(decoded.value().Configuration.size(), 1u);
        EXPECT_EQ(decoded.value().Configuration[0].Data, text);
      }
    }
  }
  // In a key it names no member; a fault after one is found where it is.
  EXPECT_EQ(DecodeWoodpeckerRequest(R"({"repo":{"n\ud800ame":"x"}})").value().Repo.Name, "");
  EXPECT_EQ(DecodeWoodpeckerRequest(R"({"repo":{"name":"\ud800"},})").error().message(),
            "invalid character '}' at offset 26");
  EXPECT_EQ(DecodeWoodpeckerRequest(R"({"repo":{"name":"\ud800\u12x4"}})").error().message(),
            "expected hex digit at offset 27");
}

// Decodes `body` with the items kept, and kept for a reply; the two must decide alike and
// decode the same names, and each item must be written into a reply alike. Returns the items
// kept for a reply, which view into `body`: the caller keeps it while it reads them.
std::vector<ConfigItem> KeptForReply(const std::string& body) {
  const Result<WoodpeckerRequest> kept = DecodeWoodpeckerRequest(body, ReceivedItems::kKeep);
  const Result<WoodpeckerRequest> encoded =
      DecodeWoodpeckerRequest(body, ReceivedItems::kKeepEncoded);
  EXPECT_EQ(kept.ok(), encoded.ok());
  if (!kept.ok() || !encoded.ok()) return {};
  const std::vector<ConfigItem>& a = kept.value().Configuration;
  const std::vector<ConfigItem>& b = encoded.value().Configuration;
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    EXPECT_EQ(a[i].Name, b[i].Name);
    EXPECT_TRUE(a[i].Encoded.empty());
    EXPECT_EQ(b[i].Data, b[i].Encoded.empty() ? a[i].Data : "");
    EXPECT_EQ(EncodeConfigItem(b[i]), EncodeConfigItem(a[i]));
    EXPECT_EQ(ConfigItemSize(b[i]), EncodeConfigItem(a[i]).size());
  }
  return b;
}
std::vector<ConfigItem> KeptForReply(std::string&& body) = delete;

// The CI server's writer escapes texts as the reply does, so its items are mostly in the
// reply's form already: those are kept as they stand, and every other one is decoded and
// written again. Either way the reply holds what writing the decoded item gives.
TEST(DecodeWoodpeckerRequest, KeepsItemsInTheReplysFormAsTheyStand) {
  struct Case {
    const char* what;
    std::string item;  // the item's JSON text in the configuration list
    bool as_it_stands;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"name":"a.yaml","data":"steps:\n  - x\n"})", true},
      {"empty texts", R"({"name":"","data":""})", true},
      {"the reply's escapes",
       R"({"name":"\u003c\u003e\u0026","data":"\"\\\b\f\n\r\t\u0000\u001f\u000b\u2028\u2029"})",
       true},
      {"text outside ASCII, U+FFFD and DEL",
       "{\"name\":\"\xC3\xA9\",\"data\":\"\xF0\x9F\x98\x80 \xEF\xBF\xBD \x7f\"}", true},
      {"a slash escaped", R"({"name":"a","data":"\/"})", false},
      {"a letter escaped", R"({"name":"\u0061","data":""})", false},
      {"upper-case hex digits", R"({"name":"a","data":"\u003C"})", false},
      {"\\b as \\u0008", R"({"name":"a","data":"\u0008"})", false},
      {"a newline as \\u000a", R"({"name":"a","data":"\u000a"})", false},
      {"< as it stands", R"({"name":"a","data":"<"})", false},
      {"& in the name", R"({"name":"&","data":""})", false},
      {"U+2028 as it stands", "{\"name\":\"a\",\"data\":\"\xE2\x80\xA8\"}", false},
      {"U+FFFD escaped", R"({"name":"a","data":"\ufffd"})", false},
      {"a byte that is not UTF-8", "{\"name\":\"a\",\"data\":\"\xFF\"}", false},
      {"an overlong form", "{\"name\":\"a\",\"data\":\"\xC0\xAF\"}", false},
      {"a surrogate pair escaped", R"({"name":"a","data":"\ud83d\ude00"})", false},
      {"a lone surrogate", R"({"name":"a","data":"\ud800"})", false},
      {"members the other way round", R"({"data":"d","name":"a"})", false},
      {"name alone", R"({"name":"a"})", false},
      {"keys in other letter case", R"({"Name":"a","data":"d"})", false},
      {"white space", R"({"name": "a","data":"d"})", false},
      {"white space before the end", R"({"name":"a","data":"d" })", false},
      {"a member more", R"({"name":"a","data":"d","x":1})", false},
      {"a member given twice", R"({"name":"a","data":"d","data":"e"})", false},
      {"null data", R"({"name":"a","data":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body =
        R"({"configuration":[null,)" + c.item + R"(,{"name":"b","data":"c"}]})";
    const std::vector<ConfigItem> items = KeptForReply(body);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].Encoded, "");
    EXPECT_EQ(items[1].Encoded, c.as_it_stands ? c.item : "");
    EXPECT_EQ(items[2].Encoded, R"({"name":"b","data":"c"})");
  }
  // A text cut off by the end of the body fails as it does when the items are decoded.
  for (const std::string cut : {R"({"configuration":[{"name":"a","data":"bc)",
                                R"({"configuration":[{"name":"a","data":"b\)",
                                R"({"configuration":[{"name":"a","data":"b"})",
                                "{\"configuration\":[{\"name\":\"a\",\"data\":\"\xC3"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(DecodeWoodpeckerRequest(cut, ReceivedItems::kKeepEncoded).error().message(),
              "unexpected EOF");
  }
}

// The form is checked by blocks of 64 and pieces of 16 bytes: an escape or a byte that needs a
// look is judged alike wherever it stands between plain text of any length.
TEST(DecodeWoodpeckerRequest, JudgesTheReplysFormAlikeWhereverABytesStands) {
  const std::vector<std::pair<std::string, bool>> specials = {
      {R"(\n)", true},         {R"(\u003e)", true},  {"\xC3\xA9", true},   {R"(\u2029)", true},
      {R"(\u001f)", true},     {R"(\\\\\")", true},  {R"(\\\\\\)", true},  {"<", false},
      {"\xE2\x80\xA9", false}, {R"(\u0009)", false}, {"\xFF", false},      {R"(\/)", false},
      {R"(\\\/)", false},      {R"(\u000b)", true},  {R"(\u0041)", false},
  };
  for (const auto& [special, as_it_stands] : specials) {
    for (size_t before = 0; before < 140; ++before) {
      for (size_t after : {0, 1, 15, 16, 17, 33}) {
        const std::string item = R"({"name":"n","data":")" + std::string(before, 'a') + special +
                                 std::string(after, 'b') + R"("})";
        const std::string body = R"({"configuration":[)" + item + "]}";
        const std::vector<ConfigItem> items = KeptForReply(body);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(items[0].Encoded, as_it_stands ? item : "")
            << ::testing::PrintToString(special) << " after " << before << " bytes";
      }
    }
  }
}

TEST(AppendJsonText, EscapesForHtmlAndRepairsUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text: 1, 2", R"("plain text: 1, 2")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"del \x7f stays", "\"del \x7f stays\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7", "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"end \xC3", R"("end \ufffd")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"overlong \xE0\x80\xAF", R"("overlong \ufffd\ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"above max \xF4\x90\x80\x80", R"("above max \ufffd\ufffd\ufffd\ufffd")"},
      {"cut \xF0\x9F\x98", R"("cut \ufffd\ufffd\ufffd")"},
      {"stray \x80\xBF", R"("stray \ufffd\ufffd")"},
  };
  for (const auto& [text, want] : cases) {
    std::string out = "prefix:";
    AppendJsonText(out, text);
    EXPECT_EQ(out, "prefix:" + want) << "for input " << ::testing::PrintToString(text);
    // What a reply reserves before it is built is what it then holds, wherever in a longer
    // text the bytes fall.
    EXPECT_EQ(JsonTextSize(text), want.size()) << "for input " << ::testing::PrintToString(text);
    for (size_t before = 0; before <= 8; ++before) {
      const std::string longer = std::string(before, 'p') + text + "<\n\"&ab" + text;
      std::string written;
      AppendJsonText(written, longer);
      EXPECT_EQ(JsonTextSize(longer), written.size())
          << "for input " << ::testing::PrintToString(longer);
    }
  }
}

// The writer steps through plain text by blocks of 64 and pieces of 16 bytes: a byte it must
// change is written alike at every place of a block, between plain text of any length.
TEST(AppendJsonText, WritesEachByteAlikeWhereverItStands) {
  const std::vector<std::string> specials = {"\"", "\\",       "\n",   "\x01",         "<",   ">",
                                             "&",  "\xC3\xA9", "\xFF", "\xE2\x80\xA8", "\x7f"};
  for (const std::string& special : specials) {
    std::string alone;
    AppendJsonText(alone, special);
    const std::string written = alone.substr(1, alone.size() - 2);
    for (size_t before = 0; before < 140; ++before) {
      for (size_t after : {0, 1, 15, 16, 17, 31, 32, 33, 40, 100}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        const std::vector<char> exact(text.begin(), text.end());
        std::string out;
        AppendJsonText(out, std::string_view(exact.data(), exact.size()));
        ASSERT_EQ(out, "\"" + std::string(before, 'a') + written + std::string(after, 'b') + "\"")
            << ::testing::PrintToString(special) << " after " << before << " bytes";
      }
    }
  }
  // Texts longer than the writer's buffer.
  const std::string long_text = std::string(10000, 'x') + "<" + std::string(5000, 'y');
  std::string out;
  AppendJsonText(out, long_text);
  EXPECT_EQ(out, "\"" + std::string(10000, 'x') + "\\u003c" + std::string(5000, 'y') + "\"");
}

TEST(EncodeReply, WritesCompactConfigsArray) {
  EXPECT_EQ(EncodeReply({}), "{\"configs\":[]}\n");
  const std::string first = EncodeConfigItem({"build.yaml", "steps: &a\n  - x\n"});
  const std::string second = EncodeConfigItem({"", ""});
  EXPECT_EQ(first, R"({"name":"build.yaml","data":"steps: \u0026a\n  - x\n"})");
  EXPECT_EQ(second, R"({"name":"","data":""})");
  EXPECT_EQ(ConfigItemSize({"build.yaml", "steps: &a\n  - x\n"}), first.size());
  EXPECT_EQ(ConfigItemSize({"", ""}), second.size());
  EXPECT_EQ(EncodeReply({&first, &second}),
            R"({"configs":[{"name":"build.yaml","data":"steps: \u0026a\n  - x\n"},)"
            R"({"name":"","data":""}]})"
            "\n");
}

}  // namespace
}  // namespace ciconfig::endpoint
