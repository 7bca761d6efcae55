// The configuration endpoint's work for one signed request, in process and without sockets:
// the signature check, the selection from the cache's snapshot, the reply and the head the
// server writes for it. Two trees: one scanned from a clone, whose replies name their commit in
// X-Workflows-Revision, and the same tree scanned without a commit, whose replies do not; the
// difference is what naming the revision costs a request. And a clone whose channels.yaml names
// eight channels: a request of a repository that the last channel's patterns match (its channel
// found once and then remembered), and one that no channel matches, next to the clone's tree
// without channels; the difference is what channels cost a request.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "cilogger/logger.h"
#include "endpoint/endpoint.h"
#include "endpoint/pubkey.h"
#include "git_servers.h"
#include "http/reply.h"
#include "service_fixture.h"
#include "signer.h"
#include "support.h"
#include "workflows/cache.h"
#include "workflows/revision.h"

namespace {

using ciconfig::testing::Signer;
namespace endpoint = ciconfig::endpoint;
namespace http = ciconfig::http;
namespace workflows = ciconfig::workflows;

// A suffix directory with three workflows of 2 KB, selected by the request.
struct Tree {
  ciconfig::testing::TempDir dir;
  Tree() {
    for (const char* name : {"build.yaml", "lint.yaml", "deploy.yml"}) {
      ciconfig::testing::WriteFile(dir / "workflows/web/push" + "/" + name,
                                   "steps:\n" + std::string(2048, '#') + "\n");
    }
  }
};

// The same tree committed to a clone, with a branch "canary" of its own commit, and eight
// channels in channels.yaml (when `channels`) of which the last takes acme's repositories.
struct Clone {
  ciconfig::testing::TempDir dir;
  explicit Clone(bool channels) {
    for (const char* name : {"build.yaml", "lint.yaml", "deploy.yml"}) {
      ciconfig::testing::WriteFile(dir / "workflows/web/push" + "/" + name,
                                   "steps:\n" + std::string(2048, '#') + "\n");
    }
    const std::string git = "git -C " + dir.path() + " ";
    ciconfig::testing::Git("init -q -b main " + dir.path());
    ciconfig::testing::Git("-C " + dir.path() + " add -A");
    ciconfig::testing::Git("-C " + dir.path() + " commit -q -m tree");
    ciconfig::testing::Git("-C " + dir.path() + " checkout -q -b canary");
    ciconfig::testing::WriteFile(dir / "workflows/web/push/lint.yaml", "steps: [canary]\n");
    ciconfig::testing::Git("-C " + dir.path() + " commit -q -am canary");
    ciconfig::testing::Git("-C " + dir.path() + " update-ref refs/remotes/origin/canary canary");
    ciconfig::testing::Git("-C " + dir.path() + " checkout -q main");
    if (!channels) return;
    std::string text = "channels:\n";
    for (int c = 1; c <= 8; ++c) {
      text += "  - name: c" + std::to_string(c) + "\n    ref: canary\n    repositories: [\"" +
              (c == 8 ? std::string("acme") : "team" + std::to_string(c)) + "/*\"]\n";
    }
    ciconfig::testing::WriteFile(dir / "channels.yaml", text);
  }
};

enum class Setup { kNoRevision, kRevision, kClone, kCloneWithChannels };

void ServeRequests(benchmark::State& state, Setup setup, const std::string& full_name = "") {
  ciconfig::cilogger::SetDefault(ciconfig::cilogger::Discard());
  static Tree tree;
  workflows::Workflows cache;
  ciconfig::Error scanned;
  if (setup == Setup::kNoRevision || setup == Setup::kRevision) {
    workflows::Revision revision;
    if (setup == Setup::kRevision) {
      revision = {"9931e5cf5ccfbe48e2183f661ddbda8fd2aae715", 1612325106};
    }
    scanned = cache.ReadAll(tree.dir / "workflows", revision);
  } else {
    static Clone plain(false);
    static Clone with_channels(true);
    scanned =
        workflows::ScanClone(cache, (setup == Setup::kClone ? plain : with_channels).dir.path());
  }
  if (scanned) {
    state.SkipWithError(scanned.message().c_str());
    return;
  }
  Signer signer;
  const http::Handler handler = endpoint::MakeEndpoint(
      {.key = std::make_shared<endpoint::CurrentKey>(signer.public_key()), .workflows = &cache});

  http::Request signed_request;
  signed_request.method = "POST";
  signed_request.target = signed_request.raw_path = signed_request.path = "/ciconfig";
  signed_request.body = full_name.empty()
                            ? ciconfig::testing::RequestBody("web", "push")
                            : R"({"repo":{"owner":")" + full_name.substr(0, full_name.find('/')) +
                                  R"(","name":"web","full_name":")" + full_name +
                                  R"("},"pipeline":{"event":"push"},"configuration":[]})";
  // Signed once: the check allows the signature's age for longer than a run takes.
  for (const auto& [name, value] :
       signer.Headers("/ciconfig", signed_request.body, time(nullptr))) {
    signed_request.headers.Add(name, value);
  }
  for (auto _ : state) {
    http::Request request = signed_request;
    const http::Response reply = handler(request);
    if (reply.status != 200) state.SkipWithError("request not answered 200");
    std::string head = http::SerializeHead(reply, /*keep_alive=*/true, /*request_version=*/11);
    benchmark::DoNotOptimize(head);
  }
}

void BM_ReplyNamingItsRevision(benchmark::State& state) { ServeRequests(state, Setup::kRevision); }
void BM_ReplyWithoutRevision(benchmark::State& state) { ServeRequests(state, Setup::kNoRevision); }
void BM_ReplyOfACloneWithoutChannels(benchmark::State& state) {
  ServeRequests(state, Setup::kClone, "acme/web");
}
void BM_ReplyOfAChannel(benchmark::State& state) {
  ServeRequests(state, Setup::kCloneWithChannels, "acme/web");
}
void BM_ReplyOfTheDefaultBesideChannels(benchmark::State& state) {
  ServeRequests(state, Setup::kCloneWithChannels, "other/web");
}
BENCHMARK(BM_ReplyNamingItsRevision)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplyWithoutRevision)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplyOfACloneWithoutChannels)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplyOfAChannel)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplyOfTheDefaultBesideChannels)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
