#include "ops/status.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/utf8.h"

namespace ciconfig::ops {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// A failure's message may hold a git host's error page; the status shows its start.
constexpr size_t kShownErrorBytes = 1024;

std::string TimeText(system_clock::time_point when) {
  return Rfc3339Utc(std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
}

// `text` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD, so that the
// object stays valid JSON whatever a remote sent, and cut after kShownErrorBytes at a
// character's end, "..." marking the cut.
std::string ShownError(std::string_view text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    if (shown.size() >= kShownErrorBytes) {
      shown += "...";
      break;
    }
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      shown += "\xEF\xBF\xBD";
      ++at;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

}  // namespace

std::string KeyFingerprint(std::span<const uint8_t, 32> key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int der_size = pkey ? i2d_PUBKEY(pkey.get(), &der) : -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool hashed = der_size > 0 && EVP_Digest(der, static_cast<size_t>(der_size), digest,
                                                 &digest_size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  // Only a lack of memory fails here.
  if (!hashed) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest_size);
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::string Rfc3339Utc(int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unix_seconds)};
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

ServiceStatus::ServiceStatus(const workflows::Workflows& workflows,
                             std::string_view program_version)
    : workflows_(workflows), program_version_(program_version) {}

void ServiceStatus::PullStarted(Trigger trigger, system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  running_ = Running{when, trigger};
}

void ServiceStatus::PullFinished(const workflows::RefreshReport& report) {
  std::optional<std::string> error;
  if (report.error) error = report.error.message();
  std::lock_guard lock(mutex_);
  running_.reset();
  if (!error) last_success_ = report.finished;
  last_pull_ = Pull{report.finished, report.trigger, report.updated, std::move(error)};
}

void ServiceStatus::KeyLoaded(std::span<const uint8_t, 32> key, system_clock::time_point when) {
  std::string fingerprint = KeyFingerprint(key);
  std::lock_guard lock(mutex_);
  key_ = Key{std::move(fingerprint), when};
}

std::string ServiceStatus::Render() const {
  json::object status;
  status["version"] = program_version_;

  // The snapshot in service; cache version 0 is the empty tree before the first scan.
  const std::shared_ptr<const workflows::ServedTrees> served = workflows_.Served();
  const auto& snapshot = served->followed;
  if (snapshot->cache_version() == 0) {
    status["serving"] = nullptr;
  } else {
    json::object serving;
    serving["revision"] = snapshot->revision().commit;
    serving["commit_time"] = Rfc3339Utc(snapshot->revision().commit_time);
    serving["cache_version"] = snapshot->cache_version();
    serving["workflows"] = snapshot->file_count();
    status["serving"] = std::move(serving);
  }

  std::optional<Running> running;
  std::optional<Pull> last_pull;
  std::optional<system_clock::time_point> last_success;
  std::optional<Key> key;
  {
    std::lock_guard lock(mutex_);
    running = running_;
    last_pull = last_pull_;
    last_success = last_success_;
    key = key_;
  }
  if (!running) {
    status["pull_in_progress"] = nullptr;
  } else {
    json::object pull;
    pull["started_at"] = TimeText(running->started);
    pull["trigger"] = TriggerName(running->trigger);
    status["pull_in_progress"] = std::move(pull);
  }
  if (!last_pull) {
    status["last_pull"] = nullptr;
  } else {
    json::object pull;
    pull["finished_at"] = TimeText(last_pull->finished);
    pull["trigger"] = TriggerName(last_pull->trigger);
    pull["outcome"] = last_pull->error ? "failed" : last_pull->updated ? "updated" : "up_to_date";
    if (last_pull->error) {
      pull["error"] = ShownError(*last_pull->error);
    } else {
      pull["error"] = nullptr;
    }
    status["last_pull"] = std::move(pull);
  }
  if (!last_success) {
    status["last_successful_pull_at"] = nullptr;
  } else {
    status["last_successful_pull_at"] = TimeText(*last_success);
  }
  if (!key) {
    status["key"] = nullptr;
  } else {
    json::object loaded;
    loaded["fingerprint"] = key->fingerprint;
    loaded["loaded_at"] = TimeText(key->loaded);
    status["key"] = std::move(loaded);
  }
  if (served->channels) {
    const workflows::ChannelSet& channels = *served->channels;
    json::array list;
    for (const workflows::ServedChannel& channel : channels.channels()) {
      json::object shown;
      shown["name"] = channel.entry.name;
      shown["ref"] = channel.entry.ref;
      if (channel.snapshot) {
        shown["revision"] = channel.snapshot->revision().commit;
        shown["commit_time"] = Rfc3339Utc(channel.snapshot->revision().commit_time);
        shown["cache_version"] = channel.snapshot->cache_version();
        shown["workflows"] = channel.snapshot->file_count();
      } else {
        shown["revision"] = nullptr;
        shown["commit_time"] = nullptr;
        shown["cache_version"] = nullptr;
        shown["workflows"] = nullptr;
      }
      if (channel.commit.empty()) {
        shown["ref_revision"] = nullptr;
      } else {
        shown["ref_revision"] = channel.commit;
      }
      if (channel.error) {
        shown["error"] = ShownError(channel.error.message());
      } else {
        shown["error"] = nullptr;
      }
      list.push_back(std::move(shown));
    }
    status["channels"] = std::move(list);
    if (channels.file_error().empty()) {
      status["channels_error"] = nullptr;
    } else {
      status["channels_error"] = ShownError(channels.file_error());
    }
  }
  std::string text = json::serialize(status);
  text += '\n';
  return text;
}

}  // namespace ciconfig::ops
