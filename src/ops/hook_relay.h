// Passing push hooks on to the other replicas, so that one push reaches every replica behind a
// shared address at once and two pipelines of one push never get different workflows. The
// peers are named by one DNS name whose every address is a replica (a headless Service), or by
// a list of host:port; names are resolved anew for each hook, so replicas may come and go.
// A hook goes to every address but this replica's own, with its body and credentials and a
// mark that keeps the receiver from passing it on again; a peer that does not answer within a
// few seconds is logged and skipped.
// Passing on runs on a thread of its own, apart from the listener: rounds start at least a
// spacing apart, and hooks that arrive while one is being passed on or within the spacing are
// folded into one more round after it (the last of them goes), as the refresh cycles they
// start are. A flood of hooks thus reaches each peer at most once per spacing. PassOn is
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/run_schedule.h"
#include "http/message.h"
#include "ops/metrics.h"

namespace ciconfig::ops {

// The header that marks a hook passed on by a replica.
inline constexpr std::string_view kPassedOnHeader = "X-Ciconfig-Passed-On";

// One entry of the peer option: a host (a name, an IPv4 address or an IPv6 address without
// its brackets) and a port.
struct PeerAddress {
  std::string host;
  uint16_t port = 0;
};

// Reads "name:port" or "host:port,host:port,..." (an IPv6 address in brackets).
Result<std::vector<PeerAddress>> ParsePeers(std::string_view text);

struct HookRelaySettings {
  std::vector<PeerAddress> peers;
  // Where this replica's operations listener listens, so that it skips itself: a host (empty,
  // 0.0.0.0 or :: for every interface) and a port.
  std::string own_host;
  uint16_t own_port = 0;
  // A peer must have answered within this time, connecting included.
  std::chrono::milliseconds peer_timeout = std::chrono::seconds(3);
  // The least time from the start of one round of passing on to the start of the next.
  std::chrono::milliseconds spacing = std::chrono::seconds(1);
  // Counted into when set.
  std::shared_ptr<Metrics> metrics;
};

class HookRelay {
 public:
  // Starts the relay's thread, which lives as long as the process.
  static std::shared_ptr<HookRelay> Start(HookRelaySettings settings);

  // Queues `hook` to be passed on and returns at once.
  void PassOn(const http::Request& hook);

 private:
  struct Hook {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit HookRelay(HookRelaySettings settings);
  void PassOnPending();

  const HookRelaySettings settings_;
  const std::shared_ptr<RunSchedule> schedule_;
  std::mutex mu_;
  std::optional<Hook> pending_;  // guarded by mu_
};

}  // namespace ciconfig::ops
