// Push benchmark: how soon a push to the workflow repository is served, and whether memory
// stays flat over many pushes. Runs `ciconfig serve` on a local remote with the push hook on.
//
// Push to served: commits a change of one workflow, calls the hook (signed as a git host
// signs it) and sends signed configuration requests back to back until one is answered with
// the new workflow; the time from the end of the commit to that answer, p50 and p99 over
// --pushes pushes (default 50).
// Memory: --cycles hook-started cycles (default 1000), each changing a workflow and waiting
// until it is served; the service's resident memory after cycle 100 and after the last.
// Pushes come at most one a second, as fast as hooks start cycles.
// With --channel 1 the pushes go to the branch "canary" instead, which channels.yaml serves to
// the repository asked for: how soon a push to a channel's branch is served.
//
//   push_bench [--pushes N] [--cycles M] [--files F] [--channel 1]
//
// Not part of CTest; run bench/push_bench directly. Every wait has a time limit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ops_support.h"
#include "service_fixture.h"
#include "workflows/refresh.h"

namespace {

using namespace ciconfig::testing;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "push benchmark secret";

struct Options {
  int pushes = 50;
  int cycles = 1000;
  int files = 200;  // workflow files besides the one that changes
  bool channel = false;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--pushes") {
      o.pushes = value;
    } else if (flag == "--cycles") {
      o.cycles = value;
    } else if (flag == "--files") {
      o.files = value;
    } else if (flag == "--channel") {
      o.channel = value != 0;
    } else {
      std::cerr << "usage: push_bench [--pushes N] [--cycles M] [--files F] [--channel 1]\n";
      std::exit(2);
    }
  }
  return o;
}

// The resident memory of `pid` in kB (VmRSS).
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Bench {
 public:
  explicit Bench(const Options& o)
      : key_(signer_.PublicKeyPem()),
        channel_(o.channel),
        body_(PushPayload(o.channel ? "refs/heads/canary" : "refs/heads/main")),
        request_(o.channel ? R"({"repo":{"owner":"acme","name":"web","full_name":"acme/web"},)"
                             R"("pipeline":{"event":"push"}})"
                           : RequestBody("web", "push")) {
    std::map<std::string, std::optional<std::string>> tree;
    for (int i = 0; i < o.files; ++i) {
      tree["workflows/app" + std::to_string(i % 20) + "/push/w" + std::to_string(i) + ".yaml"] =
          "steps:\n  - name: build " + std::to_string(i) + "\n    image: alpine\n";
    }
    tree["workflows/web/push/site.yaml"] = "steps: [start]\n";
    if (o.channel) {
      tree["channels.yaml"] =
          "channels:\n  - name: canary\n    ref: canary\n    repositories: [\"acme/web\"]\n";
    }
    remote_.Commit(tree);
    if (o.channel) Shell("git -C " + remote_.path() + " branch canary");
    service_ = std::make_unique<Service>(
        data_.path() + "/clone", remote_.path(), key_.url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port_)},
                   {"APP_SERVE_HOOK_SECRET", kSecret}});
  }

  bool Ready() {
    const bool ready =
        service_->WaitReady() &&
        WaitForMetric(ops_port_,
                      "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}",
                      "1");
    // The first push is spaced from the start-up cycle as the others are from theirs.
    served_ = Clock::now();
    return ready;
  }

  // One push: commit, hook, first answer with the new workflow. The seconds from the end of
  // the commit to that answer, or a negative value on failure.
  double Push(int n) {
    // Hooks start at most one cycle a second; a push that came sooner would measure that
    // wait, not how soon one push is served.
    std::this_thread::sleep_until(served_ + ciconfig::workflows::kHookCycleSpacing);
    const std::string marker = "steps: [push " + std::to_string(n) + "]";
    if (channel_) {
      CommitToCanary(marker + "\n");
    } else {
      remote_.Commit({{"workflows/web/push/site.yaml", marker + "\n"}});
    }
    const auto pushed = Clock::now();
    const auto reply = PostHook(ops_port_, HubSigned(kSecret, body_), body_);
    if (!reply || reply->status != 202) return -1;
    const auto deadline = pushed + std::chrono::seconds(30);
    for (;;) {
      const auto answer = SignedPost(service_->port(), signer_, request_);
      if (answer && answer->status == 200 && answer->body.find(marker) != std::string::npos) {
        served_ = Clock::now();
        return std::chrono::duration<double>(served_ - pushed).count();
      }
      if (Clock::now() > deadline) return -1;
    }
  }

  long ResidentKb() const { return ::ResidentKb(service_->process().pid()); }
  std::string Log() const { return service_->process().out(); }

 private:
  // A commit of site.yaml on the branch canary of the remote, whose work tree stays on main.
  void CommitToCanary(const std::string& text) {
    const std::string git = "git -C " + remote_.path() + " ";
    const std::string index = remote_.path() + "/.git/canary-index";
    WriteFile(remote_.path() + "/.git/canary-site", text);
    Shell("export GIT_INDEX_FILE=" + index + " GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@localhost " +
          "GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@localhost && blob=$(" + git +
          "hash-object -w .git/canary-site) && " + git + "read-tree refs/heads/canary && " + git +
          "update-index --add --cacheinfo 100644,$blob,workflows/web/push/site.yaml && tree=$(" +
          git + "write-tree) && commit=$(" + git +
          "commit-tree $tree -p refs/heads/canary -m push) && " + git +
          "update-ref refs/heads/canary $commit");
  }

  WorkflowRemote remote_;
  TempDir data_;
  Signer signer_;
  KeyEndpoint key_;
  const int ops_port_ = FreePort();
  const bool channel_;
  const std::string body_;
  const std::string request_;
  std::unique_ptr<Service> service_;
  Clock::time_point served_;  // when the last push was first served
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  Bench bench(o);
  if (!bench.Ready()) {
    std::cerr << "service did not start\n" << bench.Log();
    return 1;
  }

  std::vector<double> latencies;
  for (int i = 1; i <= o.pushes; ++i) {
    const double seconds = bench.Push(i);
    if (seconds < 0) {
      std::cerr << "push " << i << " was not served\n" << bench.Log();
      return 1;
    }
    latencies.push_back(seconds);
  }
  std::printf("push to served over %d pushes: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", o.pushes,
              Quantile(latencies, 0.50) * 1e3, Quantile(latencies, 0.99) * 1e3,
              *std::max_element(latencies.begin(), latencies.end()) * 1e3);
  std::fflush(stdout);

  // Counted from here: every cycle below is started by a hook and changes a workflow.
  long at_100 = -1;
  for (int i = 1; i <= o.cycles; ++i) {
    if (bench.Push(o.pushes + i) < 0) {
      std::cerr << "cycle " << i << " was not served\n";
      return 1;
    }
    if (i % 100 == 0 || i == o.cycles) {
      const long rss = bench.ResidentKb();
      if (i == 100) at_100 = rss;
      std::printf("resident memory after cycle %d: %ld kB\n", i, rss);
      std::fflush(stdout);
    }
  }
  if (at_100 >= 0) {
    std::printf("growth from cycle 100 to cycle %d: %ld kB\n", o.cycles,
                bench.ResidentKb() - at_100);
  }
  return 0;
}
