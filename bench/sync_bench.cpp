// Mirror benchmarks: the first sync of a large workflow repository (100,000 files, about
// 200 MB of text) over file://, git:// and HTTP, next to `git clone` of the same repository
// from the same server in the same run, and a sync that finds nothing new on a local remote
// and over HTTP, next to `git ls-remote` from the same HTTP server. The HTTP server is the
// tests' git http-backend behind a small HTTP server, which both clients share.
// The repository is generated once into $SYNC_BENCH_DIR (default /tmp/ciconfig-sync-bench)
// and reused by later runs. Not part of CTest; run bench/sync_bench directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cilogger/logger.h"
#include "git_servers.h"
#include "reposync/reposync.h"
#include "support.h"

namespace {

using ciconfig::testing::GitDaemon;
using ciconfig::testing::HttpGitServer;
using ciconfig::testing::Shell;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr size_t kFileBytes = 2000;

std::string BenchDir() {
  const char* dir = std::getenv("SYNC_BENCH_DIR");
  return dir && *dir ? dir : "/tmp/ciconfig-sync-bench";
}

// Text files of random words, so that compression has real work to do.
void GenerateRepository(const std::string& root) {
  const std::string work = root + "/work";
  if (std::filesystem::exists(root + "/upstream.git/packed-refs") ||
      std::filesystem::exists(root + "/upstream.git/refs/heads/main")) {
    return;
  }
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(work);
  static const char* kWords[] = {"steps",      "image",  "commands", "when",    "event",
                                 "push",       "branch", "main",     "build",   "test",
                                 "deploy",     "cache",  "volume",   "secrets", "from_secret",
                                 "depends_on", "matrix", "platform", "labels",  "settings"};
  std::mt19937 random(42);
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = work + "/workflows/suffix" + std::to_string(d) + "/push";
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      std::string text;
      while (text.size() < kFileBytes) {
        text += kWords[random() % std::size(kWords)];
        text += random() % 8 == 0 ? "\n" : " ";
      }
      std::ofstream(dir + "/w" + std::to_string(f) + ".yaml") << text;
    }
  }
  const std::string git =
      "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b "
      "GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b git";
  Shell("cd " + work + " && " + git + " init -q -b main && " + git + " add -A && " + git +
            " commit -q -m big && " + git + " clone -q --bare . ../upstream.git && " + git +
            " -C ../upstream.git repack -q -a -d",
        {}, std::chrono::minutes(30));
}

void FirstSync(benchmark::State& state, const std::string& url) {
  const std::string target = BenchDir() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
    ciconfig::Error error = ciconfig::reposync::SyncRepository(target, url);
    if (error) state.SkipWithError(error.message().c_str());
  }
}

void GitClone(benchmark::State& state, const std::string& url) {
  const std::string target = BenchDir() + "/target";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(target);
    state.ResumeTiming();
    Shell("GIT_CONFIG_GLOBAL=/dev/null git clone -q " + url + " " + target, {},
          std::chrono::minutes(10));
  }
}

// `name` tells the remotes' clones apart: a clone keeps pulling from the URL it was made with,
// which is set again because a server of this run listens on another port than the last.
void NoChangeSync(benchmark::State& state, const std::string& name, const std::string& url) {
  const std::string target = BenchDir() + "/nochange-" + name;
  if (std::filesystem::exists(target)) {
    Shell("GIT_CONFIG_GLOBAL=/dev/null git -C " + target + " remote set-url origin " + url);
  }
  ciconfig::reposync::SyncRepository(target, url);
  for (auto _ : state) {
    ciconfig::Error error = ciconfig::reposync::SyncRepository(target, url);
    if (error) state.SkipWithError(error.message().c_str());
  }
}

// What one reference advertisement from the server costs a git client: the floor under a
// no-change sync over the network.
void GitLsRemote(benchmark::State& state, const std::string& url) {
  for (auto _ : state) Shell("GIT_CONFIG_GLOBAL=/dev/null git ls-remote -q " + url + " >/dev/null");
}

// Records go nowhere: the benchmark measures the mirror, not the terminal.
class Silent : public ciconfig::cilogger::Handler {
 public:
  bool Enabled(int) const override { return false; }
  ciconfig::Error Handle(const ciconfig::cilogger::Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(std::vector<ciconfig::cilogger::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ciconfig::cilogger::SetDefault(ciconfig::cilogger::Logger(std::make_shared<Silent>()));
  const std::string root = BenchDir();
  GenerateRepository(root);
  GitDaemon daemon(root);
  HttpGitServer http(root);
  const std::string file_url = "file://" + root + "/upstream.git";
  const std::string git_url = daemon.Url("upstream.git");
  const std::string http_url = http.Url("upstream.git");
  for (const auto& [name, url] :
       {std::pair{"file", file_url}, std::pair{"git", git_url}, std::pair{"http", http_url}}) {
    benchmark::RegisterBenchmark((std::string("FirstSync/") + name).c_str(), FirstSync, url)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("GitClone/") + name).c_str(), GitClone, url)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
  }
  for (const auto& [name, url] :
       {std::pair{"local", root + "/upstream.git"}, std::pair{"http", http_url}}) {
    benchmark::RegisterBenchmark((std::string("NoChangeSync/") + name).c_str(), NoChangeSync, name,
                                 url)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("GitLsRemote/http", GitLsRemote, http_url)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
