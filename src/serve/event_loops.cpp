#include "serve/event_loops.h"

#include <string>

#include "common/cpus.h"

namespace ciconfig::serve {

Result<EventLoops> CountEventLoops(int64_t threads) {
  if (threads < 0 || threads > kMaxThreads) {
    return Error("--threads must be from 0 to " + std::to_string(kMaxThreads));
  }
  if (threads > 0) return EventLoops{static_cast<unsigned>(threads), "option"};
  const CpuCount cpus = UsableCpus();
  return EventLoops{cpus.cpus, CpuSourceName(cpus.source)};
}

}  // namespace ciconfig::serve
