// Symbolic links committed to the workflow repository, served by the real service: links to
// other files of the repository are served, links that lead to the host's files are not.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

constexpr char kEnvMarker[] = "ENV-SECRET-5B1C";
constexpr char kFileMarker[] = "FILE-SECRET-5B1C";

TEST(ServeLinks, LinksOutOfTheRepositoryAreSkippedAndNeverServed) {
  WorkflowRemote remote;
  TempDir data;
  TempDir outside;
  Signer signer;
  WriteFile(outside / "secret.yaml", std::string(kFileMarker) + "\n");
  remote.Commit({{"workflows/api/push/build.yaml", "steps: [build]\n"},
                 {"workflows/api/tag/release.yaml", "steps: [release]\n"},
                 {"shared/common.yaml", "steps: [common]\n"}});
  // From workflows/api/push, enough ".." to reach "/" whatever the clone's depth.
  std::string to_root;
  for (int i = 0; i < 40; ++i) to_root += "../";
  remote.CommitLinks({
      {"workflows/api/push/same-dir.yaml", "build.yaml"},
      {"workflows/api/push/other-action.yaml", "../tag/release.yaml"},
      {"shared-dir", "shared"},
      {"workflows/api/push/through-dir-link.yaml", "../../../shared-dir/common.yaml"},
      {"workflows/api/push/leak-environ.yaml", "/proc/self/environ"},
      {"workflows/api/push/leak-absolute.yaml", outside / "secret.yaml"},
      {"workflows/api/push/leak-climb.yaml", to_root + (outside / "secret.yaml").substr(1)},
      {"workflows/api/push/leak-git.yaml", "../../../.git/config"},
      {"workflows/api/push/leak-chain.yaml", "leak-environ.yaml"},
  });

  KeyEndpoint key(signer.PublicKeyPem());
  Service service(data / "clone", remote.path(), key.url(),
                  {{"PLUGIN_DEBUG", std::nullopt}, {"LEAK_TEST_TOKEN", kEnvMarker}});
  ASSERT_TRUE(service.WaitReady()) << service.process().out();

  const auto reply = SignedPost(service.port(), signer, RequestBody("my-api", "push"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  for (const char* served : {"\"build.yaml\"", "\"same-dir.yaml\"", "\"other-action.yaml\"",
                             "\"through-dir-link.yaml\"", "steps: [release]", "steps: [common]"}) {
    EXPECT_NE(reply->body.find(served), std::string::npos) << served << "\n" << reply->body;
  }
  EXPECT_EQ(reply->body.find("leak-"), std::string::npos) << reply->body;
  for (const char* secret : {kEnvMarker, kFileMarker, "[remote", "repositoryformatversion"}) {
    EXPECT_EQ(reply->raw.find(secret), std::string::npos) << secret;
  }

  service.process().Signal(SIGTERM);
  ASSERT_TRUE(service.process().Wait(seconds(15)));
  const std::string out = service.process().out();
  for (const char* name : {"leak-absolute.yaml", "leak-chain.yaml", "leak-climb.yaml",
                           "leak-environ.yaml", "leak-git.yaml"}) {
    const std::string workflow = std::string("workflow:\033[0m ") + name;
    const size_t warning = out.find("WARN \033[0m \033[1mskip workflow link");
    ASSERT_NE(warning, std::string::npos) << out;
    EXPECT_NE(out.find(workflow, warning), std::string::npos) << name << "\n" << out;
  }
  EXPECT_EQ(out.find(kEnvMarker), std::string::npos);
  EXPECT_EQ(out.find(kFileMarker), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
