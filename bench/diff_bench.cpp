// `ciconfig diff` on the large workflow tree (workflow_tree.h: 100,000 files, about 200 MB),
// committed to a git repository, then changed in ten files of ten suffix directories far apart
// and committed again: the comparison of the two commits, of the first commit with the work
// tree changed in the same way, and, next to them, what a comparison that read both whole trees
// from the clone's objects would cost (scan both, compare every directory). The closing line
// gives the figures. The repository is made with the git CLI under /tmp, packed as a clone's
// objects are, and removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cilogger/logger.h"
#include "diff/answers.h"
#include "diff/clone.h"
#include "diff/diff.h"
#include "workflow_tree.h"
#include "workflows/commit_tree.h"
#include "workflows/layout.h"

namespace {

using ciconfig::DiffOptions;
using ciconfig::diff::Clone;

ciconfig::bench::WorkflowTree g_tree;
double g_commits_s = 0;
double g_work_tree_s = 0;
double g_everything_s = 0;

constexpr int kChanged = 10;

std::string ChangedFile(int i) {
  return g_tree.root + "/suffix-" + std::to_string(i * (ciconfig::bench::kSuffixes / kChanged)) +
         "/push/workflow-3.yaml";
}

int Git(const std::string& args) {
  const std::string command = "git -C '" + g_tree.work_tree() +
                              "' -c user.name=bench -c user.email=bench@localhost " + args +
                              " > /dev/null";
  return std::system(command.c_str());
}

// Appends a step to the ten changed files; `round` makes each round's text its own.
void ChangeFiles(int round) {
  for (int i = 0; i < kChanged; ++i) {
    std::ofstream(ChangedFile(i), std::ios::app) << "  - name: added " << round << "\n";
  }
}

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
  return total / static_cast<double>(state.iterations());
}

// The comparison as the command makes it, checked to find the ten changes.
void Compare(benchmark::State& state, const std::string& to) {
  auto clone = Clone::Open(g_tree.work_tree());
  if (!clone.ok()) return state.SkipWithError(clone.error().message().c_str());
  DiffOptions options;
  options.Path = g_tree.work_tree();
  options.From = to.empty() ? "HEAD" : "HEAD~1";
  options.To = to;
  options.Format = "text";
  auto report = ciconfig::diff::CompareRevisions(clone.value(), options, std::nullopt);
  if (!report.ok()) return state.SkipWithError(report.error().message().c_str());
  if (report.value().directories.size() != kChanged || !report.value().new_errors.empty()) {
    state.SkipWithError("the comparison did not find the ten changes");
  }
}

void BM_DiffTwoCommits(benchmark::State& state) {
  g_commits_s = Timed(state, [&] { Compare(state, "HEAD"); });
}
BENCHMARK(BM_DiffTwoCommits)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DiffWorkTree(benchmark::State& state) {
  ChangeFiles(2);
  g_work_tree_s = Timed(state, [&] { Compare(state, ""); });
  Git("checkout -q -- workflows");
}
BENCHMARK(BM_DiffWorkTree)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both whole trees read from the clone's objects and compared directory by directory.
void BM_ReadEverything(benchmark::State& state) {
  g_everything_s = Timed(state, [&] {
    auto clone = Clone::Open(g_tree.work_tree());
    if (!clone.ok()) return state.SkipWithError("no clone");
    auto read = [&](const char* revision) {
      auto id = clone.value().Resolve(revision);
      return ciconfig::workflows::ReadCommitWorkflows(
          clone.value().repo(), id.value(),
          {.display_root = g_tree.root, .work_tree_path = clone.value().work_tree_path()},
          ciconfig::cilogger::Discard());
    };
    auto from = read("HEAD~1");
    auto to = read("HEAD");
    if (!from.ok() || !to.ok()) return state.SkipWithError("a commit could not be read");
    auto changes = ciconfig::diff::CompareAnswers(*from.value(), *to.value());
    if (!changes.ok() || changes.value().size() != kChanged) {
      state.SkipWithError("the comparison did not find the ten changes");
    }
  });
}
BENCHMARK(BM_ReadEverything)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A repository of its own, whatever tree the scan benchmarks keep.
  unsetenv("CICONFIG_SCAN_BENCH_DIR");
  g_tree = ciconfig::bench::GenerateTree();
  if (Git("init -q -b main") != 0 || Git("add -A") != 0 || Git("commit -q -m tree") != 0) {
    return 1;
  }
  ChangeFiles(1);
  // A clone holds what it fetched in packs, not in loose objects.
  if (Git("commit -q -am change") != 0 || Git("repack -a -d -q") != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_commits_s > 0 && g_work_tree_s > 0 && g_everything_s > 0) {
    std::printf(
        "%zu files, %d changed: two commits %.1f ms, a commit and the work tree %.1f ms; "
        "reading both whole trees %.0f ms\n",
        g_tree.files, kChanged, g_commits_s * 1e3, g_work_tree_s * 1e3, g_everything_s * 1e3);
  }
  ciconfig::bench::RemoveTree(g_tree);
  benchmark::Shutdown();
  return 0;
}
