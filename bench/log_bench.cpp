// What the handlers cost per record, the tree's and the JSON one's: the record every request
// writes ("request completed" with its five attributes), a record with a long plain value,
// and records whose texts need escapes (a file name with a line feed, a value of 64 KiB that
// is cut). Records go to an output that drops them, so the figures are the rendering alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "cilogger/json_handler.h"
#include "cilogger/logger.h"
#include "cilogger/tree_handler.h"

namespace {

using ciconfig::cilogger::HandlerOptions;
using ciconfig::cilogger::JsonHandler;
using ciconfig::cilogger::LogFormat;
using ciconfig::cilogger::Logger;
using ciconfig::cilogger::Output;
using ciconfig::cilogger::TreeHandler;

class Dropped : public Output {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

Logger MakeLogger(LogFormat format) {
  const HandlerOptions opts{ciconfig::cilogger::kInfo};
  auto out = std::make_shared<Dropped>();
  if (format == LogFormat::kJson) return Logger(std::make_shared<JsonHandler>(opts, out));
  return Logger(std::make_shared<TreeHandler>(opts, out));
}

void BM_RequestCompleted(benchmark::State& state, LogFormat format) {
  const Logger log = MakeLogger(format).With("request_id", "01j9x4q2w8k3m5n7p9r1t3v5x7");
  for (auto _ : state) {
    log.Info("request completed", "status", 200, "elapse_time_ms", 0.052, "method", "POST", "path",
             "/ciconfig");
  }
}
BENCHMARK_CAPTURE(BM_RequestCompleted, tree, LogFormat::kTree);
BENCHMARK_CAPTURE(BM_RequestCompleted, json, LogFormat::kJson);

void BM_PlainValue(benchmark::State& state, LogFormat format) {
  const Logger log = MakeLogger(format);
  const std::string value(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) log.Info("read all workflows", "root_dir", value);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_PlainValue, tree, LogFormat::kTree)->Arg(64)->Arg(1024);
BENCHMARK_CAPTURE(BM_PlainValue, json, LogFormat::kJson)->Arg(64)->Arg(1024);

void BM_NameWithLineFeed(benchmark::State& state, LogFormat format) {
  const Logger log = MakeLogger(format);
  for (auto _ : state) {
    log.Warn("skip workflow link", "suffix", "web", "action", "push", "workflow",
             "x.yaml\n12:00:00 ERROR forged\x1b[2J", "error", "link leads out of the work tree");
  }
}
BENCHMARK_CAPTURE(BM_NameWithLineFeed, tree, LogFormat::kTree);
BENCHMARK_CAPTURE(BM_NameWithLineFeed, json, LogFormat::kJson);

void BM_LongValue(benchmark::State& state, LogFormat format) {
  const Logger log = MakeLogger(format);
  const std::string target = "/ciconfig?" + std::string(64 * 1024, '%');
  for (auto _ : state) log.Warn("request verification failed", "error", target);
}
BENCHMARK_CAPTURE(BM_LongValue, tree, LogFormat::kTree);
BENCHMARK_CAPTURE(BM_LongValue, json, LogFormat::kJson);

}  // namespace

BENCHMARK_MAIN();
