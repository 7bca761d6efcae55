// POST /reload in process: only a body signed with the hook secret, whose time lies within the
// window of the service's clock, asks for a reload; every other request is refused with its
// status and counted; a flood of authentic requests starts a reload a second at most. The
// signature of a literal body is checked against an HMAC computed with openssl.
#include "ops/reload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "ops/hook.h"
#include "ops/metrics.h"
#include "workflows/cache.h"

namespace ciconfig::ops {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::system_clock;

constexpr char kSecret[] = "It's a Secret to Everybody";
// 2026-01-02T14:03:27Z
const Clock::time_point kNow = Clock::from_time_t(1767362607);
constexpr char kBody[] = "{\"time\":1767362607}";
// printf '%s' '{"time":1767362607}' | openssl dgst -sha256 -hmac "It's a Secret to Everybody"
constexpr char kBodyMac[] = "0a66c0d16cf41ca7d4ab5d124be3842dd31782725bca0c8accb8ad7ff5bf9d4d";

http::Request Post(const Headers& headers, std::string body) {
  http::Request request;
  request.method = "POST";
  request.target = request.raw_path = request.path = "/reload";
  for (const auto& [name, value] : headers) request.headers.Add(name, value);
  request.body = std::move(body);
  return request;
}

Headers Signed(const std::string& body, const std::string& secret = kSecret) {
  return {{"X-Hub-Signature-256", HubSignature(secret, body)}};
}

// The route with a reload that counts its runs and notes when the last one began.
struct Route {
  using Steady = std::chrono::steady_clock;
  struct Runs {
    std::atomic<int> count{0};
    std::atomic<Steady::rep> last_start{0};
  };
  workflows::Workflows workflows;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(workflows);
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  http::Handler handler = MakeReload({.secret = kSecret,
                                      .reload =
                                          [runs = runs] {
                                            runs->last_start =
                                                Steady::now().time_since_epoch().count();
                                            ++runs->count;
                                          },
                                      .metrics = metrics,
                                      .now = [] { return kNow; }});

  // Waits until a reload began after `t`; false after ten seconds.
  bool WaitForReloadAfter(Steady::time_point t) const {
    for (int i = 0; i < 1000; ++i) {
      if (runs->last_start >= t.time_since_epoch().count()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Counted(const char* outcome) const {
    const std::string text = metrics->Render();
    const std::string series =
        "ciconfig_reload_requests_total{outcome=\"" + std::string(outcome) + "\"} ";
    const size_t at = text.find(series);
    return at == std::string::npos
               ? "(none)"
               : text.substr(at + series.size(), text.find('\n', at) - at - series.size());
  }
};

TEST(ReloadTest, SignsTheBodyAsTheHubSignatureOfTheHookSecret) {
  EXPECT_EQ(ReloadBody(kNow), kBody);
  EXPECT_EQ(HubSignature(kSecret, kBody), std::string("sha256=") + kBodyMac);
  EXPECT_TRUE(HubSignatureMatches(std::string("sha256=") + kBodyMac, kBody, kSecret));
}

TEST(ReloadTest, OnlyASignedFreshRequestAsksForAReload) {
  const std::string stale = ReloadBody(kNow - kReloadWindow - std::chrono::seconds(1));
  const std::string ahead = ReloadBody(kNow + kReloadWindow + std::chrono::seconds(1));
  const std::string oldest = ReloadBody(kNow - kReloadWindow);
  const std::string latest = ReloadBody(kNow + kReloadWindow);
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string unauthorized = "401 unauthorized\n";
  const std::string out_of_window =
      "401 unauthorized: the request's time is more than 300 seconds from the service's clock\n";
  const std::string no_time =
      "400 bad request: the body is no JSON object with an integer \"time\"\n";
  const Case cases[] = {
      {"no signature", {}, kBody, 401, unauthorized},
      {"the secret itself, as GitLab sends it",
       {{"X-Gitlab-Token", kSecret}},
       kBody,
       401,
       unauthorized},
      {"another secret's signature", Signed(kBody, "It's a secret to nobody"), kBody, 401,
       unauthorized},
      {"a bare HMAC", {{"X-Hub-Signature-256", kBodyMac}}, kBody, 401, unauthorized},
      {"the signature of another body", Signed(stale), kBody, 401, unauthorized},
      {"two signature lines",
       {{"X-Hub-Signature-256", HubSignature(kSecret, kBody)},
        {"X-Hub-Signature-256", HubSignature(kSecret, kBody)}},
       kBody,
       401,
       unauthorized},
      {"signed, too old", Signed(stale), stale, 401, out_of_window},
      {"signed, too far ahead", Signed(ahead), ahead, 401, out_of_window},
      {"signed, no time", Signed("{}"), "{}", 400, no_time},
      {"signed, time as text", Signed(R"({"time":"1767362607"})"), R"({"time":"1767362607"})", 400,
       no_time},
      {"signed, time with a fraction", Signed(R"({"time":1767362607.5})"),
       R"({"time":1767362607.5})", 400, no_time},
      {"signed, no JSON", Signed("reload"), "reload", 400, no_time},
      {"signed, the window's oldest time", Signed(oldest), oldest, 202, "reload scheduled\n"},
      {"signed, the window's latest time", Signed(latest), latest, 202, "reload scheduled\n"},
      {"signed by openssl",
       {{"X-Hub-Signature-256", std::string("sha256=") + kBodyMac}},
       kBody,
       202,
       "reload scheduled\n"},
  };
  const testing::LogCapture log;
  Route route;
  int accepted = 0;
  int refused = 0;
  Route::Steady::time_point last_accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = Post(c.headers, c.body);
    const http::Response response = route.handler(request);
    if (response.status == 202) last_accepted = Route::Steady::now();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.reply);
    EXPECT_EQ(response.fields.Get("Content-Type"), "text/plain; charset=utf-8");
    ++(c.status == 202 ? accepted : refused);
  }
  http::Request cut = Post(Signed(kBody), kBody);
  cut.body_error = Error(Error::Code::kBodyTooLarge, "body too large");
  const http::Response too_large = route.handler(cut);
  EXPECT_EQ(too_large.status, 413);
  ++refused;

  EXPECT_EQ(route.Counted("accepted"), std::to_string(accepted));
  EXPECT_EQ(route.Counted("refused"), std::to_string(refused));
  // Each refusal says why in the log; the secret shows in no record.
  const std::vector<std::string> lines = log.Lines();
  for (const char* reason :
       {"WARN reload refused reason=no credentials", "WARN reload refused reason=wrong credentials",
        "WARN reload refused reason=no time", "WARN reload refused reason=body too large",
        "WARN reload refused reason=stale request time=1767362306 now=1767362607",
        "INFO server received a reload request"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), reason), lines.end()) << reason;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  // The accepted requests are answered by reloads, the last one by a reload that began after
  // it.
  EXPECT_TRUE(route.WaitForReloadAfter(last_accepted)) << route.runs->count;
  EXPECT_GE(route.runs->count, 1);
  EXPECT_LE(route.runs->count, accepted);
}

TEST(ReloadTest, AFloodOfAuthenticRequestsReloadsOnceASecondAtMost) {
  const testing::LogCapture log;
  Route route;
  // A first reload, so that the flood meets a schedule that has just run.
  http::Request first = Post(Signed(kBody), kBody);
  ASSERT_EQ(route.handler(first).status, 202);
  ASSERT_TRUE(route.WaitForReloadAfter(Route::Steady::time_point{}));
  const auto start = Route::Steady::now();
  for (int i = 0; i < 200; ++i) {
    http::Request request = Post(Signed(kBody), kBody);
    ASSERT_EQ(route.handler(request).status, 202);
  }
  const auto end = Route::Steady::now();
  // The last request is answered by a reload that began after it, a second after the first
  // reload at the soonest.
  ASSERT_TRUE(route.WaitForReloadAfter(end)) << route.runs->count;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  EXPECT_LE(route.runs->count, seconds + 3) << "the flood took " << seconds << " s";
  EXPECT_EQ(route.Counted("accepted"), "201");
}

}  // namespace
}  // namespace ciconfig::ops
