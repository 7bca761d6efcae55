// How the real service reads the texts of a request as the CI server's own JSON reader does: a
// lone or reversed surrogate escape is U+FFFD, not a fault, and a received workflow holding
// one is passed on in merge mode as valid UTF-8 JSON; a fault after one is still a 400 that
// names where it is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// A request whose repository's own workflow `own.yaml` has the escaped JSON text `data`.
std::string Body(const std::string& data) {
  return R"({"repo":{"owner":"acme","name":"api"},"pipeline":{"event":"push"},)"
         R"("configuration":[{"name":".woodpecker/own.yaml","data":")" +
         data + R"("}]})";
}

TEST(ServeRequestText, ReadsLoneSurrogatesAsTheCiServerDoes) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/api/push/build.yaml", "# nonotify\nsteps: []\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  Service replace(data / "replace", remote.path(), key.url(), {});
  Service merge(data / "merge", remote.path(), key.url(), {}, 0,
                {"--repository-workflows", "merge"});
  ASSERT_TRUE(replace.WaitReady()) << replace.process().out();
  ASSERT_TRUE(merge.WaitReady()) << merge.process().out();

  const std::string lone = R"(steps: [\ud800, \udc00\ud83d, \ud83d\ude00]\n)";
  const auto replaced = SignedPost(replace.port(), signer, Body(lone));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200) << replaced->body;
  EXPECT_EQ(
      replaced->body,
      "{\"configs\":[{\"name\":\"build.yaml\",\"data\":\"# nonotify\\nsteps: []\\n\\n\"}]}\n");

  const auto merged = SignedPost(merge.port(), signer, Body(lone));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->status, 200) << merged->body;
  // The reply parses as JSON (which refuses invalid UTF-8) and holds the text as read.
  boost::json::error_code ec;
  const boost::json::value reply = boost::json::parse(merged->body, ec);
  ASSERT_FALSE(ec) << merged->body;
  const boost::json::array& items = reply.at("configs").as_array();
  ASSERT_EQ(items.size(), 2u) << merged->body;
  EXPECT_EQ(items[0].at("name").as_string(), ".woodpecker/own.yaml");
  EXPECT_EQ(std::string(items[0].at("data").as_string()),
            "steps: [" + kFffd + ", " + kFffd + kFffd + ", \xF0\x9F\x98\x80]\n");

  // A fault after a lone surrogate is found at its place in the body.
  std::string cut = Body(R"(\ud800)");
  cut.replace(cut.size() - 2, 2, "],}");
  const auto refused = SignedPost(replace.port(), signer, cut);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "Error parsing JSON: invalid character '}' at offset " +
                               std::to_string(cut.size() - 1) + "\n");
}

}  // namespace
}  // namespace ciconfig::testing
