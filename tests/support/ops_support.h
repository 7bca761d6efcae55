// What the tests and benchmarks of the operations listener share: the push hook as each git
// host sends it, metrics read back by series, the service's log without colours and the
// refresh cycles it records, and waiting until the service answers with a given workflow.
// Every wait has a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_fixture.h"

namespace ciconfig::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The credentials of a push hook as each git host sends them, for `body` and `secret`.
Headers HubSigned(const std::string& secret, const std::string& body);
Headers GiteaSigned(const std::string& secret, const std::string& body);
Headers GitlabToken(const std::string& secret);

// A push payload naming `ref`.
std::string PushPayload(const std::string& ref);

// POST /hooks/push to the operations listener at `ip`:`port`.
std::optional<HttpReply> PostHook(int port, const Headers& headers, const std::string& body,
                                  const std::string& ip = "127.0.0.1");

// The value of the sample `series` (name and labels as written) in the metrics at
// `ip`:`port`; "" when absent or unreachable.
std::string Metric(int port, const std::string& series, const std::string& ip = "127.0.0.1");
// Waits until the sample reads `value`; false on time-out.
bool WaitForMetric(int port, const std::string& series, const std::string& value,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                   const std::string& ip = "127.0.0.1");

std::string StripColours(const std::string& text);

// The cycles that the log records as started, in order: trigger and number of requests.
struct LoggedCycle {
  std::string trigger;
  int requests = 0;
};
std::vector<LoggedCycle> LoggedCycles(const std::string& log);

// Waits until a request for `repo`/`event` signed by `signer` is answered 200 with a body
// that contains `text`; false on time-out.
bool WaitUntilServed(int port, const Signer& signer, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::string& repo = "web", const std::string& event = "push");

// The `p`-th quantile (0 to 1) of `values`, the nearest of them; for the benchmarks' figures.
double Quantile(std::vector<double> values, double p);

}  // namespace ciconfig::testing
