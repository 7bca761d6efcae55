// POST /reload on the operations listener does what SIGHUP does, a refresh cycle and a reload
// of the CI server's key, for whoever can reach the listener but cannot signal the process: a
// container without a shell or a kill, a pod under kubectl exec, a machine of the operator's.
// It is there while the push hook is, and obeys only a request signed with the hook's secret:
// X-Hub-Signature-256 "sha256=<hex HMAC-SHA256 of the body>" (never the secret itself, as
// GitLab's hooks send it), the body a JSON object whose member "time" is the Unix time at which
// it was sent, within kReloadWindow of the service's clock, so that a request seen on the wire
// cannot be replayed later. In order: a body over the limit gets 413; a request without that
// signature 401 (the reply never says which check failed); a signed one whose time is missing
// 400, or out of the window 401; any other 202 once the reload is scheduled. Reloads start at
// most once a second, the requests that come meanwhile folded into the next one, so that a
// replay within the window costs a pull a second at most. Every outcome is counted.
//
// `ciconfig reload` is its client (RequestReload).
// Built once at start-up; the operations listener's threads call the handler at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/message.h"
#include "ops/metrics.h"
#include "options.h"

namespace ciconfig::ops {

// How far the time a reload request names may lie from the service's clock.
inline constexpr std::chrono::seconds kReloadWindow{300};

struct ReloadSettings {
  // The push hook's secret; never empty.
  std::string secret;
  // What SIGHUP does: asks for a refresh cycle and a key reload, and returns at once.
  std::function<void()> reload;
  // Counted into when set.
  std::shared_ptr<Metrics> metrics;
  // The clock that the request's time is held against; the system's, or a test's own.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The route's handler.
http::Handler MakeReload(ReloadSettings settings);

// The body of a reload request sent at `sent`: {"time":<Unix seconds>}.
std::string ReloadBody(std::chrono::system_clock::time_point sent);

// `ciconfig reload`: sends a signed POST /reload to the operations listener that
// `options.OpsAddress` names (a listener on every interface is reached on loopback), with the
// secret that the options give (secret_file.h), and waits for the answer. The error says why
// the service did not take it (its status and reply) or could not be reached.
Error RequestReload(const ReloadOptions& options);

}  // namespace ciconfig::ops
