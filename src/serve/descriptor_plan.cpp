#include "serve/descriptor_plan.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "http/server.h"

namespace ciconfig::serve {
namespace {

// Besides its client connections, a serve process holds at most:
//   what was open before the listeners (standard streams, the signal pipe): measured;
//   per listener, its listening socket and, per event loop, an epoll instance, a wake-up
//   eventfd and a timerfd: 1 + 3 x loops;
//   per listener, the new connections that wait for an idle one to close:
//   http::kConnectionsBeyondCap;
//   during a refresh, kRefreshPackFiles pack files and kRefreshOther for the rest of a pull:
//   the index and its lock file, the work-tree file being written, the pack being received
//   and its index, reference lock files, the transfer's socket and its resolver, an SSH agent
//   socket;
//   during a key fetch, one HTTP transfer and its resolver: kKeyFetch;
//   while a hook is passed on, one transfer per replica at once: kRelay;
//   kUncounted for what no one counts one by one: name lookups, reads of /proc.
// What is left goes to the listeners: the operations listener (scrapes, probes and hooks,
// a few at a time) takes an eighth of it, at most kMaxOpsConnections; the configuration
// listener the rest. The refresh thus never fails for want of a descriptor, and accept never
// meets the limit because of clients.
constexpr uint64_t kPerLoop = 3;
constexpr uint64_t kRefreshOther = 32;
constexpr uint64_t kKeyFetch = 8;
constexpr uint64_t kRelay = 64;
constexpr uint64_t kUncounted = 32;
constexpr uint64_t kMaxOpsConnections = 64;
// Below this the configuration listener is starved: it still gets a cap, but the operator is
// told.
constexpr uint64_t kFewConnections = 16;
// The limit assumed when none can be read: the traditional default.
constexpr uint64_t kUnknownLimit = 1024;
// fs.nr_open's default, the largest limit a process gets without a changed kernel setting.
constexpr uint64_t kLargestLimit = 1 << 20;

uint64_t ListenerDescriptors(unsigned loops) {
  return 1 + kPerLoop * loops + http::kConnectionsBeyondCap;
}

}  // namespace

ConnectionCaps PlanConnections(const DescriptorNeeds& needs) {
  uint64_t reserved = needs.in_use + ListenerDescriptors(needs.config_loops) + kRefreshPackFiles +
                      kRefreshOther + kKeyFetch + kUncounted;
  if (needs.ops_loops > 0) reserved += ListenerDescriptors(needs.ops_loops);
  if (needs.relay) reserved += kRelay;
  const uint64_t left = needs.limit > reserved ? needs.limit - reserved : 0;

  ConnectionCaps caps;
  uint64_t for_config = left;
  if (needs.ops_loops > 0) {
    caps.ops = static_cast<size_t>(std::clamp<uint64_t>(left / 8, 1, kMaxOpsConnections));
    for_config = left > caps.ops ? left - caps.ops : 0;
  }
  caps.starved = for_config < kFewConnections;
  caps.allowed = static_cast<size_t>(std::max<uint64_t>(for_config, 1));
  caps.config = needs.requested > 0 ? std::min(caps.allowed, static_cast<size_t>(needs.requested))
                                    : caps.allowed;
  return caps;
}

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = SystemError("getrlimit", "RLIMIT_NOFILE", errno);
    result.soft = kUnknownLimit;
    return result;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      result.error = SystemError("setrlimit", "RLIMIT_NOFILE", errno);
    }
  }
  // Linux bounds the limit well below "unlimited"; a process that claims it plans as if it
  // had the largest limit Linux allows by default.
  result.soft = std::min<uint64_t>(limit.rlim_cur, kLargestLimit);
  return result;
}

uint64_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  // Without /proc, a guess as large as a start-up ever needs.
  if (dir == nullptr) return 32;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own descriptor
}

}  // namespace ciconfig::serve
