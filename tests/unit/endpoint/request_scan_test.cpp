// The fast scanner of the configuration request next to the general parser: it takes the
// bodies the CI server sends, decodes them field for field as the parser does, and leaves
// what it is not sure of to the parser.
#include "endpoint/request_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/reply_json.h"
#include "endpoint/request_parse.h"

namespace ciconfig::endpoint {
namespace {

std::string Json(const std::string& text) {
  std::string out;
  AppendJsonText(out, text);
  return out;
}

// A body as the CI server writes one: the full records, texts encoded by its JSON writer.
std::string CiServerBody(const std::vector<ConfigItem>& items) {
  std::string body =
      R"({"repo":{"id":317,"forge_remote_id":"88412","owner":"acme","name":"billing-api",)"
      R"("full_name":"acme/billing-api","private":true,"timeout":60,"allow_pr":false,)"
      R"("cancel_previous_pipeline_events":["push","pull_request"],"config_file":""},)"
      R"("pipeline":{"id":90211,"number":1734,"event":"push","errors":null,"created":1767225600,)"
      R"("message":"Fix the \u003cretry\u003e \u0026 backoff\n\nSigned-off-by: d\u00e9v",)"
      R"("changed_files":["src/a.go"],"forge_url":"http://forge/commit/3f2a"},)"
      R"("netrc":{"machine":"forge","login":"ci-bot","password":"secret","type":"forge"},)"
      R"("configuration":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    body += (i > 0 ? "," : "") + std::string(R"({"name":)") + Json(items[i].Name) + R"(,"data":)" +
            Json(items[i].Data) + "}";
  }
  return body + "]}";
}

void ExpectSameRecord(const WoodpeckerRequest& a, const WoodpeckerRequest& b) {
  EXPECT_EQ(a.Repo.ID, b.Repo.ID);
  EXPECT_EQ(a.Repo.Owner, b.Repo.Owner);
  EXPECT_EQ(a.Repo.Name, b.Repo.Name);
  EXPECT_EQ(a.Repo.FullName, b.Repo.FullName);
  EXPECT_EQ(a.Pipeline.Number, b.Pipeline.Number);
  EXPECT_EQ(a.Pipeline.Event, b.Pipeline.Event);
  EXPECT_EQ(a.Netrc.Machine, b.Netrc.Machine);
  EXPECT_EQ(a.Netrc.Login, b.Netrc.Login);
  EXPECT_EQ(a.Netrc.Password, b.Netrc.Password);
  EXPECT_EQ(a.Netrc.Type, b.Netrc.Type);
  ASSERT_EQ(a.Configuration.size(), b.Configuration.size());
  for (size_t i = 0; i < a.Configuration.size(); ++i) {
    EXPECT_EQ(a.Configuration[i].Name, b.Configuration[i].Name) << "item " << i;
    EXPECT_EQ(a.Configuration[i].Data, b.Configuration[i].Data) << "item " << i;
  }
}

// Scans `body` in both modes; the scanner must take it and agree with the parser. The body is
// read from a buffer of its exact size, so that a read beyond its end is caught where the
// address sanitizer runs.
void ExpectScannedAsParsed(const std::string& text) {
  const std::vector<char> exact(text.begin(), text.end());
  const std::string_view body(exact.data(), exact.size());
  for (const ReceivedItems received : {ReceivedItems::kKeep, ReceivedItems::kCheckOnly}) {
    SCOPED_TRACE(received == ReceivedItems::kKeep ? "keep" : "check only");
    const auto scanned = ScanWoodpeckerRequest(body, received);
    const Result<WoodpeckerRequest> parsed = ParseWoodpeckerRequest(body, received);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    ASSERT_TRUE(scanned.has_value()) << "declined";
    ExpectSameRecord(*scanned, parsed.value());
  }
}

TEST(ScanWoodpeckerRequest, TakesTheBodiesTheCiServerSends) {
  const std::string workflow =
      "when:\n  - event: [push]\nsteps:\n  - name: test\n    image: 'golang:1.22'\n"
      "    commands:\n      - go test ./... > out.txt && cat out.txt\n"
      "      - echo \"caf\xC3\xA9 \xF0\x9F\x9A\x80\" # \\ done\n";
  const WoodpeckerRequest request =
      ScanWoodpeckerRequest(CiServerBody({{".woodpecker/build.yaml", workflow},
                                          {".woodpecker/lint.yml", "steps: []\n"},
                                          {"", ""}}),
                            ReceivedItems::kKeep)
          .value();
  EXPECT_EQ(request.Repo.ID, 317);
  EXPECT_EQ(request.Repo.Owner, "acme");
  EXPECT_EQ(request.Repo.Name, "billing-api");
  EXPECT_EQ(request.Repo.FullName, "acme/billing-api");
  EXPECT_EQ(request.Pipeline.Number, 1734);
  EXPECT_EQ(request.Pipeline.Event, "push");
  EXPECT_EQ(request.Netrc.Password, "secret");
  ASSERT_EQ(request.Configuration.size(), 3u);
  EXPECT_EQ(request.Configuration[0].Name, ".woodpecker/build.yaml");
  EXPECT_EQ(request.Configuration[0].Data, workflow);
  EXPECT_EQ(request.Configuration[1].Data, "steps: []\n");
  EXPECT_EQ(request.Configuration[2].Name, "");

  std::vector<ConfigItem> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"w" + std::to_string(i) + ".yaml", workflow});
  ExpectScannedAsParsed(CiServerBody(ten));
}

std::string Nested(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Texts of every length around the 16-byte blocks the scanner steps by, with the byte that
// ends them at each place of a block.
std::vector<std::string> TextsAroundBlocks() {
  std::vector<std::string> texts;
  for (size_t length : {0,  1,  14, 15, 16, 17, 31, 32, 33,  47,  48,  49,  63,
                        64, 65, 79, 80, 81, 95, 96, 97, 100, 127, 128, 129, 200}) {
    const std::string plain(length, 'x');
    texts.push_back(plain);
    texts.push_back(plain + "\n" + plain);
    texts.push_back(plain + "\"");
    texts.push_back(plain + "\xC3\xA9" + plain);
    texts.push_back(plain + "\xFF");
    texts.push_back("\xE2\x82" + plain);
  }
  return texts;
}

TEST(ScanWoodpeckerRequest, DecodesAsTheParserDoes) {
  std::vector<std::string> bodies = {
      "{}",
      "null",
      "null trailing bytes",
      " \t\r\n{ \"repo\" : { \"name\" : \"a\" , \"id\" : 7 } , \"x\" : [ 1 , { } ] } ",
      R"({"Repo":{"NAME":"a","Owner":"o","ID":-9223372036854775808},"PIPELINE":{"eVeNt":"tag"}})",
      "{\"pipeline\":{\"number\":9223372036854775807},\"netrc\":{\"pa\xC5\xBFsword\":\"p\"}}",
      "{\"repo\":{\"na\xE2\x84\xAA\":\"kelvin is not m\",\"n\\u0061me\":\"escaped key\"}}",
      "{\"repo\":{\"n\xFFme\":\"invalid key byte\",\"name\":\"r\"}}",
      R"({"repo":{"name":"first"},"Repo":{"owner":"o"},"repo":{"name":"last","id":-0}})",
      R"({"repo":{"full_name":"acme/api","FULL_NAME":"acme/web","fullname":"x","full-name":"y"}})",
      R"({"repo":{"name":"kept","owner":null,"id":null},"configuration":null})",
      R"({"configuration":[{"name":"a"}],"configuration":[null,{"data":"d","x":{}},null]})",
      R"({"x":[1.5,-0.0e-7,1E+8,12345678901234567890123,true,false,null,"s",{"a":[]}]})",
      "{\"x\":" + Nested(62, "{\"a\":1}") + "}",
      R"({"repo":{"name":"a\u00e9\u20ac\ud83d\ude00\u0000\/\b\f\r\t\\\""}})",
      "{\"repo\":{\"name\":\"\xFF\\u00e9\xC3\\u00a9\xA9\x7F\"}}",
      R"({"repo":{"name":"a"}}{"repo":{"name":"b"}})",
      R"({"repo":{"name":"a"}} ]]garbage)",
  };
  for (const std::string& text : TextsAroundBlocks()) {
    bodies.push_back(R"({"repo":{"name":)" + Json(text) + R"(},"configuration":[{"data":)" +
                     Json(text) + "}]}");
    // Raw bytes, not repaired by the writer, and the text at the very end of the body.
    if (text.find_first_of("\"\n") == std::string::npos) {
      bodies.push_back(R"({"configuration":[{"data":")" + text + R"("}]})");
    }
  }
  // An escape (\n, or \u003c for <) at each place of a 64-byte block, the text ending a little
  // after it and the body right after that: the blocks read near the end of the body.
  for (size_t before = 0; before < 64; ++before) {
    for (size_t after = 0; after < 40; after += 3) {
      const std::string text =
          std::string(before, 'x') + (after % 2 == 0 ? "\n" : "<") + std::string(after, 'y');
      bodies.push_back(R"({"configuration":[{"data":)" + Json(text) + "}]}");
    }
  }
  for (const std::string& body : bodies) {
    SCOPED_TRACE(::testing::PrintToString(body));
    ExpectScannedAsParsed(body);
  }
}

TEST(ScanWoodpeckerRequest, LeavesToTheParserWhatItIsNotSureOf) {
  std::string too_many = R"({"configuration":[)";
  for (size_t i = 0; i <= kMaxReceivedItems; ++i) too_many += i > 0 ? ",null" : "null";
  too_many += "]}";
  const std::vector<std::string> declined = {
      "",
      "  ",
      "[]",
      "5",
      R"("x")",
      "nul",
      R"({"repo":{"name":"my-serv)",
      R"({"repo":{"name":5}})",
      R"({"repo":"acme/api"})",
      R"({"configuration":{}})",
      R"({"configuration":["a"]})",
      R"({"repo":{"id":"7"}})",
      R"({"repo":{"id":1.5}})",
      R"({"repo":{"id":1e2}})",
      R"({"repo":{"id":9223372036854775808}})",
      R"({"repo":{"id":-9223372036854775809}})",
      R"({"repo":{"id":01}})",
      R"({"x":1e123456789})",
      R"({"x":1e99999999999999999999})",
      R"({"repo":{"name":5},})",
      R"({"a" 1})",
      "{\"a\":\"\x01\"}",
      R"({"a":"\u12x4"})",
      R"({"a":"\x"})",
      R"({"a":tru})",
      "{\"x\":" + Nested(64, "1") + "}",
  };
  for (const std::string& body : declined) {
    SCOPED_TRACE(::testing::PrintToString(body));
    EXPECT_FALSE(ScanWoodpeckerRequest(body, ReceivedItems::kCheckOnly).has_value());
  }
  EXPECT_FALSE(ScanWoodpeckerRequest(too_many, ReceivedItems::kKeep).has_value());
  EXPECT_TRUE(ScanWoodpeckerRequest(too_many, ReceivedItems::kCheckOnly).has_value());
}

}  // namespace
}  // namespace ciconfig::endpoint
