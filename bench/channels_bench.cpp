// Channels over the large tree (workflow_tree.h: 100,000 files, about 200 MB), committed to a
// git repository whose work tree is the followed branch, with branches c1, c2, c3 that each
// change a different 1 % of the files.
//
// Memory: the resident memory that a scan of the clone adds, with the followed branch alone
// (no channels.yaml) and with two and three channels of those branches beside it; each
// measured in a process of its own that has held no tree before. The texts that trees share
// are held once, so three trees cost little more than one.
// Time: how long the cache takes to put a channel's moved branch into service (RefreshChannels:
// resolve the refs, read the new commit's tree from the clone's objects, publish), p50 and p99
// over --moves moves of c1 between two commits that differ in one file.
//
//   channels_bench [--moves N]
//
// The repository is made under /tmp and removed at the end, or, when CICONFIG_SCAN_BENCH_DIR
// names a directory, made there once and kept. Not part of CTest.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cilogger/logger.h"
#include "workflow_tree.h"
#include "workflows/cache.h"
#include "workflows/revision.h"

namespace {

namespace bench = ciconfig::bench;
namespace workflows = ciconfig::workflows;
using Clock = std::chrono::steady_clock;

void Run(const std::string& command) {
  const std::string env =
      "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b "
      "GIT_AUTHOR_EMAIL=b@localhost GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@localhost ";
  if (std::system((env + command).c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Commits the tree once, and the branches c1..c3 (each changing one file in a hundred, at its
// own offset) and c1-next (c1 and one more change), as the remote's branches of the clone.
void MakeRepository(const bench::WorkflowTree& tree) {
  const std::string repo = tree.work_tree();
  if (std::filesystem::exists(repo + "/.git/refs/remotes/origin/c1-next")) return;
  const std::string git = "git -C '" + repo + "' ";
  Run(git + "init -q -b main");
  Run(git + "add -A workflows");
  Run(git + "commit -q -m tree");
  for (int branch = 1; branch <= 3; ++branch) {
    const std::string name = "c" + std::to_string(branch);
    Run(git + "checkout -q -b " + name + " main");
    for (int s = branch; s < bench::kSuffixes; s += 10) {
      for (int a = 0; a < 5; ++a) {
        std::ofstream(tree.root + "/suffix-" + std::to_string(s) + "/" + bench::kActions[a] +
                          "/workflow-0.yaml",
                      std::ios::app)
            << "# changed on " << name << "\n";
      }
    }
    Run(git + "commit -q -am " + name);
    Run(git + "update-ref refs/remotes/origin/" + name + " " + name);
  }
  Run(git + "checkout -q -b c1-next c1");
  std::ofstream(tree.root + "/suffix-1/push/workflow-1.yaml", std::ios::app) << "# next\n";
  Run(git + "commit -q -am next");
  Run(git + "update-ref refs/remotes/origin/c1-next c1-next");
  Run(git + "checkout -q main");
  // As a clone holds what it fetched: in a pack.
  Run(git + "repack -adq");
}

void WriteChannels(const bench::WorkflowTree& tree, int channels) {
  const std::string path = tree.work_tree() + "/channels.yaml";
  std::filesystem::remove(path);
  if (channels == 0) return;
  std::ofstream file(path);
  file << "channels:\n";
  for (int c = 1; c <= channels; ++c) {
    file << "  - name: c" << c << "\n    ref: c" << c << "\n    repositories: [\"team" << c
         << "/*\"]\n";
  }
}

// The resident memory that one scan of the clone with `channels` channels adds, in a child
// process that has held no tree before.
long AddedKb(const bench::WorkflowTree& tree, int channels) {
  WriteChannels(tree, channels);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    const long before = ResidentKb();
    workflows::Workflows cache;
    if (workflows::ScanClone(cache, tree.work_tree())) _exit(1);
    const auto served = cache.Served();
    const size_t in_service = served->channels ? served->channels->channels().size() : 0;
    if (static_cast<int>(in_service) != channels) _exit(2);
    malloc_trim(0);
    const long added = ResidentKb() - before;
    if (write(pipe_fds[1], &added, sizeof added) != sizeof added) _exit(3);
    _exit(0);
  }
  close(pipe_fds[1]);
  long added = -1;
  if (read(pipe_fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return added;
}

double Quantile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int moves = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--moves") moves = std::atoi(argv[i + 1]);
  }
  ciconfig::cilogger::SetDefault(ciconfig::cilogger::Discard());
  const bench::WorkflowTree tree = bench::GenerateTree();
  MakeRepository(tree);
  if (bench::CatEverything(tree) != 0) return 1;

  const long alone = AddedKb(tree, 0);
  const long two = AddedKb(tree, 2);
  const long three = AddedKb(tree, 3);
  std::printf("text %.1f MB in %zu files\n", static_cast<double>(tree.text_bytes) / (1 << 20),
              tree.files);
  std::printf("resident memory added: followed branch alone %.1f MB\n", alone / 1024.0);
  std::printf("  with 2 channels (3 trees): %.1f MB, %.3f times one tree\n", two / 1024.0,
              static_cast<double>(two) / static_cast<double>(alone));
  std::printf("  with 3 channels (4 trees): %.1f MB, %.3f times one tree\n", three / 1024.0,
              static_cast<double>(three) / static_cast<double>(alone));
  std::fflush(stdout);

  WriteChannels(tree, 2);
  workflows::Workflows cache;
  const auto scan_start = Clock::now();
  if (workflows::ScanClone(cache, tree.work_tree())) return 1;
  std::printf("first scan with 2 channels: %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - scan_start).count());
  const std::string git = "git -C '" + tree.work_tree() + "' ";
  std::vector<double> seconds;
  for (int i = 0; i < moves; ++i) {
    Run(git + "update-ref refs/remotes/origin/c1 " + (i % 2 == 0 ? "c1-next" : "c1"));
    const auto start = Clock::now();
    cache.RefreshChannels(workflows::ChannelSource{tree.work_tree(), nullptr});
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  Run(git + "update-ref refs/remotes/origin/c1 c1");
  std::printf("a channel's branch moved, in service after: p50 %.1f ms, p99 %.1f ms over %d\n",
              Quantile(seconds, 0.5) * 1e3, Quantile(seconds, 0.99) * 1e3, moves);
  WriteChannels(tree, 0);
  if (!tree.keep) bench::RemoveTree(tree);
  return 0;
}
