// Scan speed and memory of the workflow cache over a large tree (workflow_tree.h: 100,000
// files, about 200 MB). ReadAll, which reads each workflow's YAML to place the notification step
// (a rescan only the workflows that changed), is timed next to `cat` reading the same files in
// the same run, both with a warm page cache; the resident memory that one loaded tree adds is
// reported per MB of text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cilogger/logger.h"
#include "workflow_tree.h"
#include "workflows/cache.h"

namespace {

using ciconfig::workflows::Workflows;

ciconfig::bench::WorkflowTree g_tree;
double g_read_all_s = 0;  // mean seconds per full scan
double g_cat_s = 0;       // mean seconds per cat of every file

// Drops every record but still answers Enabled as the service does at INFO, so the scan pays
// for its level checks but not for terminal output.
class QuietHandler : public ciconfig::cilogger::Handler {
 public:
  bool Enabled(int level) const override { return level >= ciconfig::cilogger::kInfo; }
  ciconfig::Error Handle(const ciconfig::cilogger::Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(std::vector<ciconfig::cilogger::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
};

long ResidentBytes() {
  long pages_total = 0, pages_resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) {
    std::abort();
  }
  std::fclose(statm);
  return pages_resident * sysconf(_SC_PAGESIZE);
}

// Runs first, on a process that has not yet held a tree.
void BM_ResidentMemoryPerTextMB(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const long before = ResidentBytes();
    auto workflows = std::make_unique<Workflows>();
    if (workflows->ReadAll(g_tree.root)) state.SkipWithError("scan failed");
    const long after = ResidentBytes();
    const double text_mb = static_cast<double>(g_tree.text_bytes) / (1 << 20);
    state.counters["text_MB"] = text_mb;
    state.counters["rss_added_MB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["rss_MB_per_text_MB"] =
        static_cast<double>(after - before) / (1 << 20) / text_mb;
  }
}
BENCHMARK(BM_ResidentMemoryPerTextMB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Cat(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (ciconfig::bench::CatEverything(g_tree) != 0) state.SkipWithError("cat failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    total += took.count();
  }
  g_cat_s = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.text_bytes));
}
BENCHMARK(BM_Cat)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A first scan into an empty cache, as at start-up.
void BM_ReadAll(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto workflows = std::make_unique<Workflows>();
    const auto start = std::chrono::steady_clock::now();
    if (workflows->ReadAll(g_tree.root)) state.SkipWithError("scan failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    total += took.count();
    state.PauseTiming();
    workflows.reset();
    state.ResumeTiming();
  }
  g_read_all_s = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.text_bytes));
}
BENCHMARK(BM_ReadAll)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A rescan over a loaded cache, as after a pull: the old tree is merged in and then freed.
void BM_Rescan(benchmark::State& state) {
  Workflows workflows;
  if (workflows.ReadAll(g_tree.root)) state.SkipWithError("scan failed");
  for (auto _ : state) {
    if (workflows.ReadAll(g_tree.root)) state.SkipWithError("scan failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_tree.text_bytes));
}
BENCHMARK(BM_Rescan)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ciconfig::cilogger::SetDefault(ciconfig::cilogger::Logger(std::make_shared<QuietHandler>()));
  g_tree = ciconfig::bench::GenerateTree();
  // Warm the page cache for both contenders.
  if (ciconfig::bench::CatEverything(g_tree) != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_cat_s > 0 && g_read_all_s > 0) {
    std::printf("ReadAll %.1f ms, cat %.1f ms: ReadAll / cat = %.2f\n", g_read_all_s * 1e3,
                g_cat_s * 1e3, g_read_all_s / g_cat_s);
  }
  ciconfig::bench::RemoveTree(g_tree);
  benchmark::Shutdown();
  return 0;
}
