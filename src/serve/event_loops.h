// How many event loops the configuration listener runs: as many as --threads asks for, or one
// per CPU the process may use (common/cpus.h). More loops than CPUs only take turns on them,
// which costs every request latency and, under a CPU limit, gets the whole process throttled.
// Called by Serve on the start-up thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace ciconfig::serve {

// More loops than this are refused: each costs a thread and descriptors, and no machine the
// service runs on needs them.
inline constexpr int64_t kMaxThreads = 1024;

struct EventLoops {
  unsigned count = 1;
  // Where the count came from, for the record: "option", "affinity" or "cgroup".
  std::string_view source;
};

// `threads` is the --threads option: 1 to kMaxThreads, or 0 to count the CPUs.
Result<EventLoops> CountEventLoops(int64_t threads);

}  // namespace ciconfig::serve
