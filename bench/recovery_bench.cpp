// Recovery benchmark: how soon `ciconfig serve --on-pull-failure=keep-serving` serves a commit
// that was pushed while its git host was away, counted from the moment the git host is back.
// The remote is a git daemon on loopback; the real binary serves it.
//
// hook:  the daemon is stopped, a commit is pushed, a hook's cycle fails; the daemon starts
//        again on its port and a hook follows at once. From the daemon's port accepting again
//        to the first answer with the new workflow; p50, p99 and max over --rounds rounds.
// held:  the git host accepts connections and does not answer (a gated proxy holds them), a
//        hook's pull waits on it; the gate opens. From the opening to the first answer with
//        the new workflow, over --rounds rounds.
// timer: (with --timer) as hook, but no hook follows the daemon's return: the next timed
//        cycle, 300 seconds after the failed one ended, serves it. One round, about five
//        minutes.
//
//   recovery_bench [--rounds N] [--timer]
//
// Not part of CTest; run bench/recovery_bench directly. Every wait has a time limit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gated_proxy.h"
#include "git_servers.h"
#include "ops_support.h"
#include "service_fixture.h"
#include "workflows/refresh.h"

namespace {

using namespace ciconfig::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kSecret[] = "recovery benchmark secret";

class Scenario {
 public:
  // Through a gated proxy when `gated`, else straight to the daemon.
  explicit Scenario(bool gated)
      : upstream_(dir_.path()),
        daemon_(std::make_unique<GitDaemon>(dir_.path())),
        port_(daemon_->port()),
        key_(signer_.PublicKeyPem()) {
    upstream_.Commit({{"workflows/web/push/site.yaml", "steps: [start]\n"}});
    std::string url = daemon_->Url("upstream.git");
    if (gated) {
      proxy_ = std::make_unique<GatedProxy>(port_);
      url = "git://127.0.0.1:" + std::to_string(proxy_->port()) + "/upstream.git";
    }
    service_ = std::make_unique<Service>(
        data_.path() + "/clone", url, key_.url(),
        EnvChanges{{"APP_SERVE_OPS_ADDRESS", "127.0.0.1:" + std::to_string(ops_port_)},
                   {"APP_SERVE_HOOK_SECRET", kSecret},
                   {"APP_SERVE_ON_PULL_FAILURE", "keep-serving"}});
  }

  bool Ready() {
    return service_->WaitReady() &&
           WaitForMetric(ops_port_,
                         "ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}",
                         "1");
  }

  // Stops the daemon, pushes `marker` and waits for the hook's cycle to fail.
  bool FailWithTheDaemonAway(const std::string& marker) {
    daemon_.reset();
    upstream_.Commit({{"workflows/web/push/site.yaml", marker + "\n"}});
    if (!Hook()) return false;
    ++failures_;
    const bool failed =
        WaitForMetric(ops_port_, "ciconfig_refresh_failures_total{kind=\"unreachable\"}",
                      std::to_string(failures_), seconds(60));
    // A hook within a second of the last cycle's start would wait for that second.
    std::this_thread::sleep_for(ciconfig::workflows::kHookCycleSpacing +
                                std::chrono::milliseconds(100));
    return failed;
  }

  // Starts the daemon again on its port; when it accepts.
  Clock::time_point DaemonBack() {
    daemon_ = std::make_unique<GitDaemon>(dir_.path(), port_);
    return Clock::now();
  }

  // Closes the gate, pushes `marker` and waits until a hook's pull is held at the gate.
  bool HoldAPull(const std::string& marker) {
    proxy_->Close();
    upstream_.Commit({{"workflows/web/push/site.yaml", marker + "\n"}});
    std::this_thread::sleep_for(ciconfig::workflows::kHookCycleSpacing);
    if (!Hook()) return false;
    const bool held = proxy_->WaitHeld(1, seconds(30));
    std::this_thread::sleep_for(seconds(2));
    return held;
  }
  Clock::time_point OpenGate() {
    proxy_->Open();
    return Clock::now();
  }

  bool Hook() {
    const auto reply = PostHook(ops_port_, HubSigned(kSecret, body_), body_);
    return reply && reply->status == 202;
  }

  // Seconds from `since` to the first answer that holds `marker`; negative on time-out.
  double ServedAfter(Clock::time_point since, const std::string& marker, seconds limit) {
    const auto deadline = since + limit;
    for (;;) {
      const auto answer = SignedPost(service_->port(), signer_, request_);
      if (answer && answer->status == 200 && answer->body.find(marker) != std::string::npos) {
        return std::chrono::duration<double>(Clock::now() - since).count();
      }
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string Log() const { return service_->process().out(); }

 private:
  TempDir dir_;
  UpstreamRepo upstream_;
  std::unique_ptr<GitDaemon> daemon_;
  const int port_;
  std::unique_ptr<GatedProxy> proxy_;
  TempDir data_;
  Signer signer_;
  KeyEndpoint key_;
  const int ops_port_ = FreePort();
  const std::string body_ = PushPayload("refs/heads/main");
  const std::string request_ = RequestBody("web", "push");
  std::unique_ptr<Service> service_;
  int failures_ = 0;
};

void Report(const char* what, const std::vector<double>& latencies) {
  std::printf("%s over %zu rounds: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, latencies.size(),
              Quantile(latencies, 0.50) * 1e3, Quantile(latencies, 0.99) * 1e3,
              *std::max_element(latencies.begin(), latencies.end()) * 1e3);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  bool timer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (flag == "--timer") {
      timer = true;
    } else {
      std::cerr << "usage: recovery_bench [--rounds N] [--timer]\n";
      return 2;
    }
  }

  {
    Scenario away(/*gated=*/false);
    if (!away.Ready()) {
      std::cerr << "service did not start\n" << away.Log();
      return 1;
    }
    std::vector<double> latencies;
    for (int i = 1; i <= rounds; ++i) {
      const std::string marker = "steps: [hook " + std::to_string(i) + "]";
      if (!away.FailWithTheDaemonAway(marker)) {
        std::cerr << "round " << i << ": the cycle did not fail\n" << away.Log();
        return 1;
      }
      const Clock::time_point back = away.DaemonBack();
      if (!away.Hook()) return 1;
      const double served = away.ServedAfter(back, marker, seconds(30));
      if (served < 0) {
        std::cerr << "round " << i << ": not served\n" << away.Log();
        return 1;
      }
      latencies.push_back(served);
    }
    Report("daemon back, then a hook: back to served", latencies);

    if (timer) {
      const std::string marker = "steps: [timer]";
      if (!away.FailWithTheDaemonAway(marker)) return 1;
      const Clock::time_point back = away.DaemonBack();
      const double served = away.ServedAfter(back, marker, seconds(400));
      if (served < 0) {
        std::cerr << "the timed cycle did not serve it\n" << away.Log();
        return 1;
      }
      std::printf("daemon back, no hook: back to served by the timed cycle: %.1f s\n", served);
      std::fflush(stdout);
    }
  }

  Scenario held(/*gated=*/true);
  if (!held.Ready()) {
    std::cerr << "service did not start\n" << held.Log();
    return 1;
  }
  std::vector<double> latencies;
  for (int i = 1; i <= rounds; ++i) {
    const std::string marker = "steps: [held " + std::to_string(i) + "]";
    if (!held.HoldAPull(marker)) {
      std::cerr << "round " << i << ": no pull held\n" << held.Log();
      return 1;
    }
    const double served = held.ServedAfter(held.OpenGate(), marker, seconds(30));
    if (served < 0) {
      std::cerr << "round " << i << ": not served\n" << held.Log();
      return 1;
    }
    latencies.push_back(served);
  }
  Report("pull held by a silent git host, then the gate opens: open to served", latencies);
  return 0;
}
