// The configuration listener's event loops: one per CPU the service may use, as taskset sets
// them, or as many as --threads asks for; the "connection limits" record names the count and
// where it came from, and the process runs that many loops.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cpus.h"
#include "ops_support.h"
#include "service_fixture.h"

namespace ciconfig::testing {
namespace {

using std::chrono::seconds;

// The first `count` CPUs this test may run on, as a taskset list ("0,3"); empty when it may
// use fewer.
std::string FirstCpus(size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --count;
  }
  return count == 0 ? list : "";
}

size_t Tasks(pid_t pid) {
  size_t tasks = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++tasks;
  }
  return tasks;
}

struct Started {
  bool answered = false;  // a signed request got 200
  size_t tasks = 0;       // threads of the process then
  int status = -1;        // exit status
  std::string log;        // without colours
};

// Runs `ciconfig serve` behind `prefix` (taskset ...) with `extra` options, sends it a signed
// request once it listens, and stops it.
Started Serve(const std::vector<std::string>& prefix, const std::vector<std::string>& extra) {
  WorkflowRemote remote;
  remote.Commit({{"workflows/web/push/site.yaml", "steps: []\n"}});
  TempDir data;
  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  const int port = FreePort();
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {BinaryPath(), "serve", "--data-dir", data.path() + "/clone",
                           "--repository", remote.path(), "--woodpecker-url", key.url(), "-H",
                           "127.0.0.1", "-p", std::to_string(port)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  Process service(argv);
  Started started;
  const auto ready_by = std::chrono::steady_clock::now() + seconds(60);
  while (service.running() && !WaitForPort(port, std::chrono::milliseconds(100)) &&
         std::chrono::steady_clock::now() < ready_by) {
  }
  if (service.running()) {
    const auto reply = SignedPost(port, signer, RequestBody("web", "push"));
    started.answered = reply && reply->status == 200;
    started.tasks = Tasks(service.pid());
    service.Signal(SIGTERM);
  }
  started.status = service.Wait(seconds(20)).value_or(-1);
  started.log = StripColours(service.out());
  return started;
}

std::string LoopsRecord(unsigned loops, const std::string& source) {
  return "  ├─ event_loops: " + std::to_string(loops) + "\n  └─ event_loops_source: " + source +
         "\n";
}

TEST(ServeThreads, RunsOneEventLoopPerCpuOfItsAffinity) {
  for (const size_t cpus : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    const std::string list = FirstCpus(cpus);
    if (list.empty()) GTEST_SKIP() << "this test may use fewer than " << cpus << " CPUs";
    if (CgroupCpuLimit().value_or(cpus) < cpus) GTEST_SKIP() << "a CPU limit below " << cpus;
    const Started started = Serve({"taskset", "-c", list}, {});
    EXPECT_TRUE(started.answered) << started.log;
    EXPECT_EQ(started.status, 0);
    EXPECT_NE(started.log.find(LoopsRecord(static_cast<unsigned>(cpus), "affinity")),
              std::string::npos)
        << started.log;
  }
}

TEST(ServeThreads, RunsAsManyEventLoopsAsAskedFor) {
  const std::string one_cpu = FirstCpus(1);
  ASSERT_FALSE(one_cpu.empty());
  // The option holds whatever the CPUs: three loops on one CPU.
  const Started three = Serve({"taskset", "-c", one_cpu}, {"--threads", "3"});
  EXPECT_TRUE(three.answered) << three.log;
  EXPECT_EQ(three.status, 0);
  EXPECT_NE(three.log.find(LoopsRecord(3, "option")), std::string::npos) << three.log;
  const Started one = Serve({"taskset", "-c", one_cpu}, {"--threads", "1"});
  EXPECT_NE(one.log.find(LoopsRecord(1, "option")), std::string::npos) << one.log;
  // Every loop is a thread of its own, and the rest of the service is the same either way.
  EXPECT_EQ(three.tasks, one.tasks + 2);
}

TEST(ServeThreads, RefusesANegativeOrHugeThreadCount) {
  for (const char* threads : {"-1", "1025"}) {
    SCOPED_TRACE(threads);
    const Started started = Serve({}, {"--threads", threads});
    EXPECT_FALSE(started.answered);
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.log.find("--threads must be from 0 to 1024"), std::string::npos)
        << started.log;
  }
}

}  // namespace
}  // namespace ciconfig::testing
