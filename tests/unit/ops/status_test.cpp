// The status of the operations listener, in process: the fingerprint of a key as OpenSSL's
// command line computes it, times in RFC 3339 UTC, the whole object before start-up has
// reported anything and after a scan, a pull and a key load, and a pull that runs and fails.
#include "ops/status.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "log_capture.h"
#include "support.h"
#include "workflows/cache.h"

namespace ciconfig::ops {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The example key of RFC 8410, section 10.1: its SubjectPublicKeyInfo in DER is
// 302a300506032b6570032100 followed by these bytes, and
// `base64 -d <<< MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE= | sha256sum`
// prints the fingerprint below.
constexpr std::array<uint8_t, 32> kRfcKey = {
    0x19, 0xbf, 0x44, 0x09, 0x69, 0x84, 0xcd, 0xfe, 0x85, 0x41, 0xba, 0xc1, 0x67, 0xdc, 0x3b, 0x96,
    0xc8, 0x50, 0x86, 0xaa, 0x30, 0xb6, 0xb6, 0xcb, 0x0c, 0x5c, 0x38, 0xad, 0x70, 0x31, 0x66, 0xe1};
constexpr char kRfcKeyFingerprint[] =
    "a1e9156054e04fac899ae9f275132cdc07a5dbc4ea2c2ad3a1ffc6e0d253681f";

TEST(StatusTest, FingerprintIsTheSha256OfTheDerSubjectPublicKeyInfo) {
  EXPECT_EQ(KeyFingerprint(kRfcKey), kRfcKeyFingerprint);
  std::array<uint8_t, 32> other = kRfcKey;
  other[31] ^= 1;
  EXPECT_NE(KeyFingerprint(other), kRfcKeyFingerprint);
  EXPECT_EQ(KeyFingerprint(other).size(), 64u);
}

TEST(StatusTest, TimesAreRfc3339InUtcToTheSecond) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1612325106, "2021-02-03T04:05:06Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [unix_seconds, text] : cases) {
    EXPECT_EQ(Rfc3339Utc(unix_seconds), text) << unix_seconds;
  }
}

TEST(StatusTest, NullUntilReportedThenTheScanThePullAndTheKey) {
  testing::LogCapture quiet;
  workflows::Workflows workflows;
  ServiceStatus status(workflows, "9.8.7");
  EXPECT_EQ(status.Render(),
            R"({"version":"9.8.7","serving":null,"pull_in_progress":null,"last_pull":null,)"
            R"("last_successful_pull_at":null,"key":null})"
            "\n");

  testing::TempDir dir;
  testing::WriteFile(dir / "workflows/web/push/site.yaml", "steps: []\n");
  testing::WriteFile(dir / "workflows/web/tag/release.yml", "steps: []\n");
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_FALSE(workflows.ReadAll(dir / "workflows", workflows::Revision{commit, 1612325106}));
  workflows::RefreshReport pull;
  pull.trigger = Trigger::kHook;
  pull.updated = true;
  pull.finished = system_clock::time_point(seconds(1646369107)) + std::chrono::milliseconds(999);
  status.PullFinished(pull);
  status.KeyLoaded(kRfcKey, system_clock::time_point(seconds(1680663908)));
  EXPECT_EQ(status.Render(),
            R"({"version":"9.8.7",)"
            R"("serving":{"revision":")" +
                commit +
                R"(","commit_time":"2021-02-03T04:05:06Z","cache_version":1,"workflows":2},)"
                R"("pull_in_progress":null,)"
                R"("last_pull":{"finished_at":"2022-03-04T04:45:07Z","trigger":"hook",)"
                R"("outcome":"updated","error":null},)"
                R"("last_successful_pull_at":"2022-03-04T04:45:07Z",)"
                R"("key":{"fingerprint":")" +
                kRfcKeyFingerprint + R"(","loaded_at":"2023-04-05T03:05:08Z"}})" + "\n");

  pull.trigger = Trigger::kTimer;
  pull.updated = false;
  status.PullFinished(pull);
  EXPECT_NE(status.Render().find(R"("trigger":"timer","outcome":"up_to_date")"), std::string::npos)
      << status.Render();
}

TEST(StatusTest, APullInProgressThenAFailureKeepTheLastSuccessInView) {
  testing::LogCapture quiet;
  workflows::Workflows workflows;
  ServiceStatus status(workflows, "1.0.0");
  const system_clock::time_point start(seconds(1700000000));
  workflows::RefreshReport ok;
  ok.finished = start;
  status.PullFinished(ok);

  status.PullStarted(Trigger::kSignal, start + seconds(60));
  EXPECT_NE(status.Render().find(R"("pull_in_progress":{"started_at":"2023-11-14T22:14:20Z",)"
                                 R"("trigger":"signal"})"),
            std::string::npos)
      << status.Render();

  workflows::RefreshReport failed;
  failed.trigger = Trigger::kSignal;
  // A git host's error page: a line feed, a quote, bytes that are not UTF-8 (shown as U+FFFD),
  // and more text than the 1,024 bytes the status shows.
  const std::string head = "failed to pull repository: \"bad\"\n";
  failed.error = Error(Error::Code::kPullUnreachable, head + "\xff\xfe" + std::string(2000, 'x'));
  failed.failure = workflows::PullFailure::kUnreachable;
  failed.finished = start + seconds(180);
  status.PullFinished(failed);
  const std::string text = status.Render();
  EXPECT_NE(text.find(R"("pull_in_progress":null,)"
                      R"("last_pull":{"finished_at":"2023-11-14T22:16:20Z","trigger":"signal",)"
                      R"("outcome":"failed","error":"failed to pull repository: \"bad\"\n)"
                      "\xEF\xBF\xBD\xEF\xBF\xBD" +
                      std::string(1024 - head.size() - 6, 'x') +
                      R"(..."},"last_successful_pull_at":"2023-11-14T22:13:20Z",)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ciconfig::ops
