// Two processes of the program on one data directory: a pull holds the clone's own lock while
// it writes, so a second `sync` or `serve` waits for it (one minute at most, then fails saying
// the directory is in use), a holder killed releases it, and `sync` and `list` runs beside a
// refreshing `serve` take turns with its pulls and never fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "clone_checks.h"
#include "git_servers.h"
#include "ops_support.h"
#include "service_fixture.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

std::string Plain(const std::string& log) {
  return std::regex_replace(log, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(CloneInUse, ASecondSyncOrServeWaitsForTheLockThenFailsSayingTheDirectoryIsInUse) {
  TempDir root;
  UpstreamRepo upstream(root.path());
  const std::string commit = upstream.Commit({{"workflows/web/push/site.yaml", "steps: [1]\n"}});
  GitDaemon daemon(root.path());
  const std::string url = daemon.Url("upstream.git");
  TempDir work;
  const std::string data = work / "data";
  const std::vector<std::string> sync = {BinaryPath(), "sync", "-d", data, "-r", url};
  ASSERT_EQ(testing::Run(sync).status, 0);
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  // A service already running on the clone, with the default --on-pull-failure=exit.
  Service running(data, url, key.url());
  ASSERT_TRUE(running.WaitReady()) << running.process().out();

  // The first holds the lock while its fetch waits for a remote that accepts and never
  // answers (the pull sets no time limit of its own).
  const LoopbackListener silent = ListenOnLoopback();
  ASSERT_GE(silent.fd, 0);
  const std::string silent_url = "git://127.0.0.1:" + std::to_string(silent.port) + "/upstream.git";
  Git("-C " + data + " config remote.origin.url " + silent_url);
  Process holder(sync);
  ASSERT_TRUE(holder.WaitForOutput("pull from remote", seconds(30))) << holder.out();
  // Until the holder has the lock, a run started now could take it first.
  const auto deadline = Clock::now() + seconds(30);
  while (testing::Run({"flock", "--nonblock", data + "/.git/ciconfig-pull-lock", "true"}).status ==
             0 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_LT(Clock::now(), deadline) << holder.out();

  const auto start = Clock::now();
  // The running service's cycle waits for the lock like the others, and then fails; the clone
  // is sound, so the service goes on serving, whatever its setting.
  running.process().Signal(SIGHUP);
  Process second(sync);
  Service serve(data, url, key.url());
  const std::optional<int> second_status = second.Wait(seconds(120));
  const std::optional<int> serve_status = serve.process().Wait(seconds(120));
  const auto waited = Clock::now() - start;
  for (const auto& [name, status, out] :
       {std::tuple{"sync", second_status, Plain(second.out())},
        std::tuple{"serve", serve_status, Plain(serve.process().out())}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("WARN  wait for data directory in use\n  └─ data_dir: " + data),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("error: data directory " + data + " is in use by another process: its lock " +
                 data + "/.git/ciconfig-pull-lock was not released within 60 s"),
        std::string::npos)
        << out;
  }
  EXPECT_GE(waited, seconds(60));
  EXPECT_TRUE(holder.running());
  ASSERT_TRUE(running.process().WaitForOutput(
      "failed to refresh workflows, the workflows in service stay", seconds(60)))
      << running.process().out();
  EXPECT_TRUE(running.process().running()) << running.process().out();
  const std::optional<HttpReply> answered =
      SignedPost(running.port(), signer, RequestBody("web", "push"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("steps: [1]"), std::string::npos) << answered->body;
  running.process().Signal(SIGTERM);
  EXPECT_EQ(running.process().Wait(seconds(15)), std::optional<int>(0)) << running.process().out();

  // The holder killed, the kernel releases its lock: the next run takes it at once.
  holder.Signal(SIGKILL);
  ASSERT_TRUE(holder.Wait(seconds(10)).has_value());
  close(silent.fd);
  Git("-C " + data + " config remote.origin.url " + url);
  const RunResult after = testing::Run(sync);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(Plain(after.out).find("wait for data directory"), std::string::npos) << after.out;
  EXPECT_EQ(CloneProblems(data, commit), "");
}

// 300 workflow files, each naming the round.
std::map<std::string, std::optional<std::string>> Round(int round) {
  std::map<std::string, std::optional<std::string>> tree;
  for (int i = 0; i < 300; ++i) {
    tree["workflows/web/push/w" + std::to_string(i) + ".yaml"] =
        "steps: [round " + std::to_string(round) + ", " + std::to_string(i) + "]\n" +
        std::string(2000, '#') + "\n";
  }
  return tree;
}

// A service on a clone of an upstream at round 0, and what drives it.
struct ServedRounds {
  ServedRounds() : upstream(root.path()) {
    upstream.Commit(Round(0));
    service = std::make_unique<Service>(data, upstream.path(), key.url());
  }
  TempDir root;
  UpstreamRepo upstream;
  TempDir work;
  const std::string data = work / "data";
  Signer signer;
  KeyEndpoint key{signer.PublicKeyPem()};
  std::unique_ptr<Service> service;
};

TEST(CloneInUse, SyncAndListBesideARefreshingServeTakeTurnsAndNeverFail) {
  ServedRounds rounds;
  UpstreamRepo& upstream = rounds.upstream;
  const std::string& data = rounds.data;
  const Signer& signer = rounds.signer;
  Service& serve = *rounds.service;
  ASSERT_TRUE(serve.WaitReady()) << serve.process().out();

  constexpr int kRounds = 8;
  int waits = 0;
  std::string last;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    last = upstream.Commit(Round(round));
    // The service's pull and three more, started together.
    serve.process().Signal(SIGHUP);
    std::vector<std::unique_ptr<Process>> runs;
    for (const char* command : {"sync", "list", "sync"}) {
      runs.push_back(std::make_unique<Process>(
          std::vector<std::string>{BinaryPath(), command, "-d", data, "-r", upstream.path()}));
    }
    for (const auto& run : runs) {
      EXPECT_EQ(run->Wait(seconds(120)), 0) << run->out() << run->err();
      const std::string out = Plain(run->out());
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      waits += out.find("wait for data directory in use") != std::string::npos;
    }
    ASSERT_TRUE(WaitUntilServed(serve.port(), signer, "round " + std::to_string(round) + ", 299]",
                                seconds(60)))
        << serve.process().out();
  }
  EXPECT_TRUE(serve.process().running());
  EXPECT_EQ(Plain(serve.process().out()).find("ERROR"), std::string::npos);
  EXPECT_EQ(CloneProblems(data, last), "");
  std::cout << 3 * kRounds << " runs beside the service, " << waits
            << " of them waited for a pull of another process\n";
}

// A sync beside the service pulls the new commit first; the service's own pull then finds
// nothing new to fetch, and must still put the clone's newer tree into service.
TEST(CloneInUse, ACommitThatAnotherRunPulledIsServedAtTheNextCycle) {
  ServedRounds rounds;
  UpstreamRepo& upstream = rounds.upstream;
  const std::string& data = rounds.data;
  const Signer& signer = rounds.signer;
  Service& serve = *rounds.service;
  ASSERT_TRUE(serve.WaitReady()) << serve.process().out();
  ASSERT_TRUE(WaitUntilServed(serve.port(), signer, "round 0, 299]", seconds(30)));

  upstream.Commit(Round(1));
  const RunResult sync =
      testing::Run({BinaryPath(), "sync", "-d", data, "-r", upstream.path()}, {}, seconds(120));
  ASSERT_EQ(sync.status, 0) << sync.out;
  serve.process().Signal(SIGHUP);
  EXPECT_TRUE(WaitUntilServed(serve.port(), signer, "round 1, 299]", seconds(30)))
      << serve.process().out();
  EXPECT_EQ(Plain(serve.process().out()).find("ERROR"), std::string::npos);
}

}  // namespace
}  // namespace ciconfig::testing
