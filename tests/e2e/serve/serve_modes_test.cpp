// What the service does with the configuration the CI server already has, in each mode of
// --repository-workflows, against the real binary and a real workflow repository: replace
// ignores it, fallback answers 204 when no central workflow is selected, merge puts the
// received items first with the central workflows in place of those of the same name.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using Item = std::pair<std::string, std::string>;  // name, data

// The items of a 200 reply, in order.
std::vector<Item> Items(const std::string& body) {
  std::vector<Item> items;
  const boost::json::value reply = boost::json::parse(body);
  for (const boost::json::value& item : reply.at("configs").as_array()) {
    items.emplace_back(std::string(item.at("name").as_string()),
                       std::string(item.at("data").as_string()));
  }
  return items;
}

const std::string kBuild = "steps:\n  - name: build && test > out\n";
const std::string kScan = "# nonotify\nsteps:\n  - name: scan\n";
// What the repository itself has; the data holds bytes that the reply must escape.
const Item kOwnBuild = {".woodpecker/build.yaml", "steps: [own build] # <&>\n"};
const Item kOwnTest = {".woodpecker/test.yaml", "steps: [\"own test \xe2\x80\xa8\"]\t\x01\n"};
const Item kOwnScan = {".woodpecker/scan.yaml", "steps: [own scan]\n"};

const Item CentralBuild() { return {"build.yaml", kBuild + "\n" + NotificationStep("build")}; }
const Item CentralScan() { return {"scan.yml", kScan + "\n"}; }

class ServeModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    remote_ = new WorkflowRemote();
    remote_->Commit({{"workflows/api/push/build.yaml", kBuild},
                     {"workflows/api/push/scan.yml", kScan},
                     {"workflows/api/tag/.keep", ""}});
    data_ = new TempDir();
    signer_ = new Signer();
    key_ = new KeyEndpoint(signer_->PublicKeyPem());
    // The default, the environment variable and the flag, one service each.
    replace_ = new Service(*data_ / "replace", remote_->path(), key_->url(), {});
    fallback_ = new Service(*data_ / "fallback", remote_->path(), key_->url(),
                            {{"APP_SERVE_REPOSITORY_WORKFLOWS", "fallback"}});
    merge_ = new Service(*data_ / "merge", remote_->path(), key_->url(), {}, 0,
                         {"--repository-workflows", "merge"});
    for (Service* service : {replace_, fallback_, merge_}) {
      ASSERT_TRUE(service->WaitReady()) << service->process().out();
    }
  }
  static void TearDownTestSuite() {
    delete merge_;
    delete fallback_;
    delete replace_;
    delete key_;
    delete signer_;
    delete data_;
    delete remote_;
  }

  static HttpReply Post(Service* service, const std::string& body) {
    auto reply = SignedPost(service->port(), *signer_, body);
    EXPECT_TRUE(reply);
    return reply ? *reply : HttpReply{};
  }

  static WorkflowRemote* remote_;
  static TempDir* data_;
  static Signer* signer_;
  static KeyEndpoint* key_;
  static Service* replace_;
  static Service* fallback_;
  static Service* merge_;
};

WorkflowRemote* ServeModes::remote_;
TempDir* ServeModes::data_;
Signer* ServeModes::signer_;
KeyEndpoint* ServeModes::key_;
Service* ServeModes::replace_;
Service* ServeModes::fallback_;
Service* ServeModes::merge_;

// Replace and fallback never look at what the CI server has: the reply is the same bytes
// with or without it.
TEST_F(ServeModes, ReplaceAndFallbackIgnoreTheReceivedItems) {
  const HttpReply bare = Post(replace_, RequestBody("my-api", "push", {}));
  ASSERT_EQ(bare.status, 200);
  EXPECT_EQ(Items(bare.body), (std::vector<Item>{CentralBuild(), CentralScan()}));
  for (Service* service : {replace_, fallback_}) {
    const HttpReply reply =
        Post(service, RequestBody("my-api", "push", {kOwnBuild, kOwnTest, kOwnScan}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, bare.body);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// With no central workflow, fallback and merge give back what the CI server sent, which it
// keeps in one request (it tries a 204 three times); only a request that sent nothing, as the
// CI server does up to 3.13 and when the repository has no workflow of its own, gets the 204.
TEST_F(ServeModes, NoCentralWorkflowGivesBackTheReceivedItemsOrA204) {
  // No suffix ends "web"; "api" has a tag directory without workflows.
  for (const auto& [name, event] : {std::pair{"web", "push"}, std::pair{"my-api", "tag"}}) {
    SCOPED_TRACE(std::string(name) + " " + event);
    const std::vector<Item> received = {kOwnBuild, kOwnTest, {"deploy.yaml", "x: <&>\n"}};
    const std::string body = RequestBody(name, event, received);
    const HttpReply replaced = Post(replace_, body);
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(replaced.body, "{\"configs\":[]}\n");
    // The three services serve one commit of one remote; every reply names it.
    const std::string revision = replaced.Header("X-Workflows-Revision");
    EXPECT_EQ(revision.size(), 40u);
    for (Service* service : {fallback_, merge_}) {
      const HttpReply kept = Post(service, body);
      EXPECT_EQ(kept.status, 200);
      EXPECT_EQ(Items(kept.body), received);
      EXPECT_EQ(kept.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(kept.Header("X-Workflows-Revision"), revision);

      const HttpReply nothing = Post(service, RequestBody(name, event));
      EXPECT_EQ(nothing.status, 204);
      EXPECT_EQ(nothing.body, "");
      EXPECT_FALSE(nothing.HasHeader("Content-Type"));
      EXPECT_FALSE(nothing.HasHeader("Content-Length"));
      EXPECT_EQ(nothing.Header("X-Request-Id").size(), 26u);
      EXPECT_EQ(nothing.Header("X-Workflows-Revision"), revision);
    }
  }
  // More items than the service keeps: fallback, which reads them only now, leaves them to the
  // 204; merge refuses them as it always has.
  const std::vector<Item> many(4097, kOwnTest);
  const std::string body = RequestBody("web", "push", many);
  EXPECT_EQ(Post(fallback_, body).status, 204);
  EXPECT_EQ(Post(merge_, body).status, 400);
}

TEST_F(ServeModes, MergeKeepsTheReceivedItemsAndPutsCentralOnesInPlaceOfTheirNamesakes) {
  const Item own_lint = {"ci/nested/dir/lint.yml", "steps: [lint]\n"};
  const Item central_build = CentralBuild();
  const Item central_scan = CentralScan();
  struct Case {
    std::string what;
    std::vector<Item> received;
    std::vector<Item> expected;
  };
  const std::vector<Case> cases = {
      {"nothing received: the central workflows alone", {}, {central_build, central_scan}},
      {"no name clashes: received first, then central",
       {kOwnTest, own_lint},
       {kOwnTest, own_lint, central_build, central_scan}},
      {"clashes are replaced in place",
       {kOwnScan, kOwnTest, kOwnBuild},
       {central_scan, kOwnTest, central_build}},
      {"the name drops directories and one final .yaml or .yml",
       {{"a/b/build.yml", "x"}, {"scan", "y"}, {"dir/scan.yml.yaml", "z"}, {"build.YAML", "w"}},
       {central_build, central_scan, {"dir/scan.yml.yaml", "z"}, {"build.YAML", "w"}}},
      {"later items of a name already replaced are dropped",
       {kOwnBuild, kOwnTest, {".woodpecker/build.yml", "again"}, {"build", "and again"}},
       {central_build, kOwnTest, central_scan}},
      {"received items without a central namesake keep their duplicates",
       {kOwnTest, kOwnTest},
       {kOwnTest, kOwnTest, central_build, central_scan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply = Post(merge_, RequestBody("my-api", "push", c.received));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Items(reply.body), c.expected);
  }
  // Received texts are escaped as the service escapes its own; a byte that is not UTF-8 has
  // become U+FFFD on the way in.
  const HttpReply escaped =
      Post(merge_, RequestBody("my-api", "push", {{"deploy.yaml", "x: <&>\xe2\x80\xa8\x01\xff"}}));
  EXPECT_NE(escaped.body.find(R"({"name":"deploy.yaml","data":"x: \u003c\u0026\u003e\u2028\u0001)"
                              "\xef\xbf\xbd\"}"),
            std::string::npos)
      << escaped.body;
}

TEST_F(ServeModes, ReceivedItemsOfTheWrongTypeAreRefusedInEveryMode) {
  const std::string body =
      R"({"repo":{"name":"my-api"},"pipeline":{"event":"push"},"configuration":[{"name":1}]})";
  for (Service* service : {replace_, fallback_, merge_}) {
    const HttpReply reply = Post(service, body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              "Error parsing JSON: cannot decode number into field configuration.name of type "
              "string\n");
  }
}

TEST(ServeModeOption, AValueOutsideTheThreeIsACommandLineError) {
  const std::vector<std::string> argv = {
      BinaryPath(),        "serve", "-d", "/nonexistent", "-r", "/nonexistent", "--woodpecker-url",
      "http://127.0.0.1:1"};
  std::vector<std::string> flagged = argv;
  flagged.insert(flagged.end(), {"--repository-workflows", "keep"});
  const RunResult flag = testing::Run(flagged, {{"APP_SERVE_REPOSITORY_WORKFLOWS", std::nullopt}});
  EXPECT_EQ(flag.status, 80);
  EXPECT_EQ(flag.out, "");
  EXPECT_EQ(flag.err,
            "ciconfig: error: --repository-workflows: expected one of \"replace\", \"fallback\", "
            "\"merge\" but got \"keep\"\n");

  // As every option's variable: a value that does not decode ends the command with status 1.
  const RunResult env = testing::Run(argv, {{"APP_SERVE_REPOSITORY_WORKFLOWS", "Merge"}});
  EXPECT_EQ(env.status, 1);
  EXPECT_EQ(env.err,
            "ciconfig: error: --repository-workflows: expected one of \"replace\", \"fallback\", "
            "\"merge\" but got \"Merge\" (from envar APP_SERVE_REPOSITORY_WORKFLOWS=\"Merge\")\n");
}

}  // namespace
}  // namespace ciconfig::testing
