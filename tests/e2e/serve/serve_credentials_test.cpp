// The hook secret as a service manager passes it: with $CREDENTIALS_DIRECTORY set, as systemd
// sets it for LoadCredential=, --hook-secret-file without a slash names a credential in that
// directory, not a file of the working directory; the secret shows nowhere in the log, the
// status or the metrics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "ops_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

TEST(HookSecretCredential, ANameWithoutASlashIsReadFromTheCredentialsDirectory) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v0]\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const std::string credential = "credential-6b7f0c1e2d";
  const std::string decoy = "working-directory-9a3e";
  // What systemd makes of LoadCredential=hook-secret:/etc/ciconfig/hook-secret: a directory
  // of the service's user alone, holding the file's bytes, read-only, under the credential's
  // name.
  TempDir credentials;
  WriteFile(credentials / "hook-secret", credential + "\n");
  ASSERT_EQ(chmod((credentials / "hook-secret").c_str(), 0400), 0);
  TempDir cwd;
  WriteFile(cwd / "hook-secret", decoy + "\n");

  const int port = FreePort();
  const int ops_port = FreePort();
  Process service(
      {BinaryPath(), "serve", "--data-dir", data / "clone", "--repository", remote.path(),
       "--woodpecker-url", key.url(), "-H", "127.0.0.1", "-p", std::to_string(port)},
      {{"PLUGIN_DEBUG", "true"},
       {"CREDENTIALS_DIRECTORY", credentials.path()},
       {"APP_SERVE_HOOK_SECRET_FILE", "hook-secret"},
       {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port)}},
      cwd.path());
  ASSERT_TRUE(WaitUntilServed(port, signer, "steps: [v0]")) << service.out() << service.err();

  remote.Commit({{"workflows/web/push/site.yaml", "steps: [v1]\n"}});
  const std::string push = PushPayload("refs/heads/main");
  const auto decoyed = PostHook(ops_port, HubSigned(decoy, push), push);
  ASSERT_TRUE(decoyed);
  EXPECT_EQ(decoyed->status, 401);
  const auto accepted = PostHook(ops_port, HubSigned(credential, push), push);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 202) << accepted->body;
  EXPECT_TRUE(WaitUntilServed(port, signer, "steps: [v1]")) << service.out();

  const auto status = HttpRequest(ops_port, "GET", "/status");
  const auto metrics = HttpRequest(ops_port, "GET", "/metrics");
  ASSERT_TRUE(status && metrics);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(seconds(15)), std::optional<int>(0));
  for (const std::string& shown : {service.out(), service.err(), status->body, metrics->body}) {
    EXPECT_EQ(shown.find(credential), std::string::npos) << shown;
  }
}

// A credential that the manager could not load arrives empty (the unit's empty default): the
// service refuses to start rather than run a hook whose secret anyone knows.
TEST(HookSecretCredential, AnEmptyCredentialStopsTheStart) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  TempDir credentials;
  WriteFile(credentials / "hook-secret", "");
  const RunResult run = testing::Run(
      {BinaryPath(), "serve", "--data-dir", data / "clone", "--repository", remote.path(),
       "--woodpecker-url", key.url(), "-H", "127.0.0.1", "-p", std::to_string(FreePort())},
      {{"CREDENTIALS_DIRECTORY", credentials.path()},
       {"APP_SERVE_HOOK_SECRET_FILE", "hook-secret"},
       {"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(FreePort())}},
      seconds(30));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(StripColours(run.out).find("application failed\n  └─ error: hook secret file " +
                                       credentials / "hook-secret" + " is empty"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace ciconfig::testing
