// Checkout benchmark: what a pull that checks out a new commit spends on leaving out the paths
// the work tree cannot hold, next to the whole pull. For a clone of --files workflow files
// (default 6,000, in 60 directories):
// - BM_SortCheckoutPaths: sorting every path of the commit's tree (the walk each checkout adds);
// - BM_LocalEditGuard: the guard against local edits, index and work tree only (as before)
//   and with HEAD's tree against the index (as now);
// - BM_PullOfOneChangedFile: a whole pull of a commit that changes one file, from a local
//   remote, the lock and the stale-lock sweep included.
// Not part of CTest; run bench/checkout_bench directly (pin it with taskset on a busy host).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "cilogger/logger.h"
#include "git_servers.h"
#include "reposync/checkout_journal.h"
#include "reposync/checkout_paths.h"
#include "reposync/git_support.h"
#include "reposync/reposync.h"
#include "support.h"

namespace {

using namespace ciconfig;
using ciconfig::testing::TempDir;
using ciconfig::testing::UpstreamRepo;

int Files() {
  const char* files = std::getenv("CHECKOUT_BENCH_FILES");
  return files && *files ? std::atoi(files) : 6000;
}

struct Clone {
  TempDir dir;
  UpstreamRepo upstream{dir.path()};
  std::string data = dir / "data";
  int round = 0;

  Clone() {
    std::map<std::string, std::optional<std::string>> tree;
    for (int i = 0; i < Files(); ++i) {
      tree["workflows/s" + std::to_string(i % 60) + "/push/w" + std::to_string(i) + ".yaml"] =
          "steps: [" + std::to_string(i) + "]\n" + std::string(1000, '#') + "\n";
    }
    upstream.Commit(tree);
    if (Error e = reposync::SyncRepository(data, upstream.path()); e) std::abort();
  }
};

Clone& Shared() {
  static Clone* clone = [] {
    cilogger::SetDefault(cilogger::Discard());
    return new Clone();
  }();
  return *clone;
}

struct OpenClone {
  reposync::GitRepositoryPtr repo;
  explicit OpenClone(const std::string& data) {
    reposync::EnsureGitStarted();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, data.c_str()) < 0) std::abort();
    repo.reset(raw);
  }
};

void BM_SortCheckoutPaths(benchmark::State& state) {
  OpenClone clone(Shared().data);
  git_oid head;
  git_reference_name_to_id(&head, clone.repo.get(), "HEAD");
  Result<reposync::CommitAndTree> commit = reposync::LookupCommit(clone.repo.get(), head);
  for (auto _ : state) {
    Result<reposync::CheckoutPaths> paths =
        reposync::SortCheckoutPaths(clone.repo.get(), commit.value().tree.get());
    benchmark::DoNotOptimize(paths);
  }
  state.SetItemsProcessed(state.iterations() * Files());
}
BENCHMARK(BM_SortCheckoutPaths)->Unit(benchmark::kMillisecond);

// Arg 0: index against work tree only, as the guard was; 1: HEAD against the index as well.
void BM_LocalEditGuard(benchmark::State& state) {
  OpenClone clone(Shared().data);
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = state.range(0) ? GIT_STATUS_SHOW_INDEX_AND_WORKDIR : GIT_STATUS_SHOW_WORKDIR_ONLY;
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  for (auto _ : state) {
    git_status_list* list = nullptr;
    if (git_status_list_new(&list, clone.repo.get(), &options) < 0) std::abort();
    benchmark::DoNotOptimize(git_status_list_entrycount(list));
    git_status_list_free(list);
  }
}
BENCHMARK(BM_LocalEditGuard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PullOfOneChangedFile(benchmark::State& state) {
  Clone& clone = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    clone.upstream.Commit(
        {{"workflows/s0/push/w0.yaml", "steps: [" + std::to_string(++clone.round) + "]\n"}});
    state.ResumeTiming();
    Result<reposync::Repository> repo = reposync::Repository::Open(clone.data);
    Result<reposync::PullOutcome> pulled = repo.value().Pull(clone.upstream.path());
    if (!pulled.ok()) std::abort();
  }
}
BENCHMARK(BM_PullOfOneChangedFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
