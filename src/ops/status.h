// What GET /status of the operations listener reports, as one JSON object: the program's
// version; the workflows in service (the commit they were scanned from, its commit time, the
// cache version and the number of workflow files); the pull in progress (when it started,
// what started it); the last refresh cycle's pull (when it finished, what started it, whether
// it applied changes or failed, and with which error); when a pull last succeeded; and the CI
// server's key in use (the SHA-256 fingerprint of its DER SubjectPublicKeyInfo, and when it
// was last loaded); with a channels file, each channel (its name and ref, the tree that answers
// its repositories, the commit its ref names, and why it does not answer) and the file's fault.
// What start-up has not reached yet, or what is not happening, is null.
// One instance, made by Serve only when the operations listener is on. Thread-safe: the
// refresh thread and the key reload thread report to it under a short lock, and the listener's
// threads render it; the workflows come from the cache's current snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "workflows/cache.h"
#include "workflows/refresh.h"

namespace ciconfig::ops {

// The Content-Type of the status.
inline constexpr std::string_view kStatusContentType = "application/json";

class ServiceStatus {
 public:
  // `workflows` (the cache whose snapshot in service is reported) must outlive the status.
  ServiceStatus(const workflows::Workflows& workflows, std::string_view program_version);
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // A refresh cycle started by `trigger` began at `when`.
  void PullStarted(Trigger trigger, std::chrono::system_clock::time_point when);
  // A refresh cycle ended, as its report tells it, successful or not.
  void PullFinished(const workflows::RefreshReport& report);
  // The Ed25519 key `key` was fetched and read at `when` and is the key in use, whether or not
  // it differs from the key before.
  void KeyLoaded(std::span<const uint8_t, 32> key, std::chrono::system_clock::time_point when);

  // The status object and a line break; a few hundred bytes.
  std::string Render() const;

 private:
  struct Running {
    std::chrono::system_clock::time_point started;
    Trigger trigger = Trigger::kTimer;
  };
  struct Pull {
    std::chrono::system_clock::time_point finished;
    Trigger trigger = Trigger::kTimer;
    bool updated = false;
    std::optional<std::string> error;  // the failure's message; none after a success
  };
  struct Key {
    std::string fingerprint;
    std::chrono::system_clock::time_point loaded;
  };

  const workflows::Workflows& workflows_;
  const std::string program_version_;
  mutable std::mutex mutex_;  // guards running_, last_pull_, last_success_ and key_
  std::optional<Running> running_;
  std::optional<Pull> last_pull_;
  std::optional<std::chrono::system_clock::time_point> last_success_;
  std::optional<Key> key_;
};

// The SHA-256 of the DER SubjectPublicKeyInfo of the Ed25519 key `key`, in lower-case hex: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for the CI server's PEM key.
std::string KeyFingerprint(std::span<const uint8_t, 32> key);

// `unix_seconds` as an RFC 3339 time in UTC to the second: "2021-02-03T04:05:06Z".
std::string Rfc3339Utc(int64_t unix_seconds);

}  // namespace ciconfig::ops
