// The push hook, POST /hooks/push on the operations listener: a git host says that the
// workflow repository changed, and a refresh cycle starts at once instead of at the next
// timed one. For each request, in this order: a body over the limit gets 413; a request
// without proof of the shared secret gets 401 (the reply never says which check failed); a
// push to a branch that neither the mirror follows nor a channel names gets 202 and starts
// nothing; any other
// gets 202 once the cycle is scheduled (never after the pull), and is passed on to the other
// replicas unless another replica passed it here. The refresh schedule spaces the cycles that
// hooks ask for, so a flood of hooks, replayed or passed on, pulls at most once per spacing.
// Every outcome is counted.
// Built once at start-up; the operations listener's threads call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_schedule.h"
#include "http/message.h"
#include "ops/hook_relay.h"
#include "ops/metrics.h"

namespace ciconfig::ops {

// A hook body beyond this is not read, let alone checked.
inline constexpr uint64_t kMaxHookBytes = 1 << 20;

// What a hook's credentials prove. Git hosts send one of: X-Hub-Signature-256
// "sha256=<hex HMAC-SHA256 of the body>", X-Gitea-Signature "<hex HMAC-SHA256 of the body>",
// or X-Gitlab-Token "<the secret>"; the first of these present, in that order, decides.
enum class HookCredentials { kAuthentic, kMissing, kWrong };
// Compares in constant time, whatever the secret's and the credential's lengths.
HookCredentials CheckHookCredentials(const http::Request& request, std::string_view secret);

// The X-Hub-Signature-256 value for `body` under `secret`: "sha256=" and the HMAC in hex.
std::string HubSignature(std::string_view secret, std::string_view body);
// Whether `value`, an X-Hub-Signature-256 field, is the signature of `body` under `secret`;
// compared in constant time.
bool HubSignatureMatches(std::string_view value, std::string_view body, std::string_view secret);

// The branch that a push payload names in its "ref" member ("main" for "refs/heads/main"),
// or nullopt when it names none: a tag, no "ref", a body that is not a JSON object.
std::optional<std::string> PushedBranch(std::string_view body);

// The branch the mirror follows, as the refresh thread last saw it ("" while unknown), and the
// refs that its channels name. Thread-safe.
class MirrorBranch {
 public:
  void Set(std::string branch, std::vector<std::string> channel_refs = {}) {
    std::lock_guard lock(mu_);
    branch_ = std::move(branch);
    channel_refs_ = std::move(channel_refs);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return branch_;
  }
  // Whether a push to `branch` is one the mirror serves: the followed branch (or any while it
  // is unknown), or the branch that a channel's ref names.
  bool Serves(std::string_view branch) const;

 private:
  mutable std::mutex mu_;
  std::string branch_;
  std::vector<std::string> channel_refs_;
};

struct HookSettings {
  // The shared secret; never empty (without one the hook does not exist).
  std::string secret;
  // The refresh schedule that accepted hooks ask for a cycle.
  std::shared_ptr<RunSchedule> refresh;
  std::shared_ptr<const MirrorBranch> branch;
  // Passes accepted hooks on to the other replicas; none when null.
  std::shared_ptr<HookRelay> relay;
  // Counted into when set.
  std::shared_ptr<Metrics> metrics;
};

// The hook as the router's handler.
http::Handler MakePushHook(HookSettings settings);

}  // namespace ciconfig::ops
