#include "ops/status.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <utility>

namespace ciconfig::ops {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

std::string TimeText(system_clock::time_point when) {
  return Rfc3339Utc(std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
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

void ServiceStatus::PullFinished(const workflows::RefreshReport& report) {
  std::lock_guard lock(mutex_);
  last_pull_ = Pull{report.finished, report.trigger, report.updated};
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
  const auto snapshot = workflows_.Snapshot();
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

  std::optional<Pull> last_pull;
  std::optional<Key> key;
  {
    std::lock_guard lock(mutex_);
    last_pull = last_pull_;
    key = key_;
  }
  if (!last_pull) {
    status["last_pull"] = nullptr;
  } else {
    json::object pull;
    pull["finished_at"] = TimeText(last_pull->finished);
    pull["trigger"] = TriggerName(last_pull->trigger);
    pull["outcome"] = last_pull->updated ? "updated" : "up_to_date";
    status["last_pull"] = std::move(pull);
  }
  if (!key) {
    status["key"] = nullptr;
  } else {
    json::object loaded;
    loaded["fingerprint"] = key->fingerprint;
    loaded["loaded_at"] = TimeText(key->loaded);
    status["key"] = std::move(loaded);
  }
  std::string text = json::serialize(status);
  text += '\n';
  return text;
}

}  // namespace ciconfig::ops
