// How `serve` shares out its file descriptors: the soft limit is raised to the hard one, and
// each listener gets a connection cap that leaves room for everything else the process opens
// (the refresh, the key fetch, hooks passed on, the other listener), so that neither accept
// nor a refresh ever runs out of descriptors because of clients.
// Called by Serve on the start-up thread, before any listener opens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace ciconfig::serve {

// Packs of the clone that the git library keeps open at once during a refresh; Serve sets
// this limit in the library, so the refresh's share below holds however many packs the
// clone has gathered.
inline constexpr size_t kRefreshPackFiles = 64;

// What the process needs besides client connections.
struct DescriptorNeeds {
  // The soft descriptor limit in force.
  uint64_t limit = 0;
  // Descriptors open before the listeners open.
  uint64_t in_use = 0;
  unsigned config_loops = 1;
  // 0 when the operations listener is off.
  unsigned ops_loops = 0;
  // Accepted push hooks are passed on to other replicas.
  bool relay = false;
  // --max-connections: 0 derives the configuration listener's cap from the limit.
  int64_t requested = 0;
};

struct ConnectionCaps {
  // The configuration listener's cap: the requested one, lowered to `allowed` if beyond it.
  size_t config = 0;
  // What the limit allows the configuration listener.
  size_t allowed = 0;
  // The operations listener's cap; 0 when it is off.
  size_t ops = 0;
  // The limit left less room than the listeners should have: each got a token cap.
  bool starved = false;
};

ConnectionCaps PlanConnections(const DescriptorNeeds& needs);

// The soft descriptor limit in force after RaiseDescriptorLimit, and why it could not be
// raised, if it could not.
struct DescriptorLimit {
  uint64_t soft = 0;
  Error error;
};

// Raises the soft descriptor limit to the hard one, as programs that serve many clients do;
// nothing of the process needs the low soft limit that select() once did.
DescriptorLimit RaiseDescriptorLimit();

// The descriptors this process has open.
uint64_t OpenDescriptors();

}  // namespace ciconfig::serve
