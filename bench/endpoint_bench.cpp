// The configuration endpoint's work for one signed request, in process and without sockets:
// the signature check, the selection from the cache's snapshot, the reply and the head the
// server writes for it. Two trees: one scanned from a clone, whose replies name their commit in
// X-Workflows-Revision, and the same tree scanned without a commit, whose replies do not; the
// difference is what naming the revision costs a request.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "cilogger/logger.h"
#include "endpoint/endpoint.h"
#include "endpoint/pubkey.h"
#include "http/reply.h"
#include "service_fixture.h"
#include "signer.h"
#include "support.h"
#include "workflows/cache.h"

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

void ServeRequests(benchmark::State& state, bool with_revision) {
  ciconfig::cilogger::SetDefault(ciconfig::cilogger::Discard());
  static Tree tree;
  workflows::Workflows cache;
  workflows::Revision revision;
  if (with_revision) revision = {"9931e5cf5ccfbe48e2183f661ddbda8fd2aae715", 1612325106};
  if (ciconfig::Error e = cache.ReadAll(tree.dir / "workflows", revision)) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  Signer signer;
  const http::Handler handler = endpoint::MakeEndpoint(
      {.key = std::make_shared<endpoint::CurrentKey>(signer.public_key()), .workflows = &cache});

  http::Request signed_request;
  signed_request.method = "POST";
  signed_request.target = signed_request.raw_path = signed_request.path = "/ciconfig";
  signed_request.body = ciconfig::testing::RequestBody("web", "push");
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

void BM_ReplyNamingItsRevision(benchmark::State& state) { ServeRequests(state, true); }
void BM_ReplyWithoutRevision(benchmark::State& state) { ServeRequests(state, false); }
BENCHMARK(BM_ReplyNamingItsRevision)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReplyWithoutRevision)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
