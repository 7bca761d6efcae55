// The check of a work tree next to the plain scan of the same tree, in the same run and with a
// warm page cache (workflow_tree.h: 100,000 valid workflow files, about 200 MB). The scan is the
// cache's walk that reads every workflow; the check walks the same way and then parses every
// workflow as served, on every CPU the process may use. The closing line gives the ratio of
// the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "check/check.h"
#include "cilogger/logger.h"
#include "common/cpus.h"
#include "workflow_tree.h"
#include "workflows/cache.h"

namespace {

ciconfig::bench::WorkflowTree g_tree;
double g_scan_s = 0;   // mean seconds per scan
double g_check_s = 0;  // mean seconds per check
unsigned g_threads = 1;

// Runs `body` once per iteration and returns the mean seconds it took.
template <typename Body>
double Timed(benchmark::State& state, Body body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    total += took.count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.text_bytes));
  return total / static_cast<double>(state.iterations());
}

void BM_Scan(benchmark::State& state) {
  g_scan_s = Timed(state, [&] {
    auto snapshot = ciconfig::workflows::ScanWorkflows(g_tree.root, ciconfig::cilogger::Discard());
    if (!snapshot.ok()) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(snapshot);
  });
}
BENCHMARK(BM_Scan)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  g_check_s = Timed(state, [&] {
    auto root = ciconfig::check::OpenWorkTree(g_tree.work_tree());
    if (!root.ok()) return state.SkipWithError("no work tree");
    auto report = ciconfig::check::CheckTree(root.value(), g_threads);
    if (!report.ok() || !report.value().findings.empty() ||
        report.value().workflow_files != g_tree.files) {
      state.SkipWithError("the check did not pass the tree");
    }
  });
  state.counters["threads"] = g_threads;
}
BENCHMARK(BM_Check)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_threads = ciconfig::UsableCpus().cpus;
  g_tree = ciconfig::bench::GenerateTree();
  if (ciconfig::bench::CatEverything(g_tree) != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_scan_s > 0 && g_check_s > 0) {
    std::printf("scan %.1f ms, check %.1f ms on %u threads: check / scan = %.2f\n", g_scan_s * 1e3,
                g_check_s * 1e3, g_threads, g_check_s / g_scan_s);
  }
  ciconfig::bench::RemoveTree(g_tree);
  benchmark::Shutdown();
  return 0;
}
