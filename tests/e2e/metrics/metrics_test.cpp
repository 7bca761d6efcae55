// The metrics registry, its text and the sorting of verification failures, in process: the
// reasons come from real Verify failures of requests signed by the test signer.
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/verify.h"
#include "http/server.h"
#include "ops/ops_listener.h"
#include "signer.h"
#include "support.h"
#include "workflows/cache.h"

namespace ciconfig::ops {
namespace {

using ciconfig::testing::Signer;
using endpoint::Verify;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using workflows::Workflows;

// The value of the one sample line that begins with `series` and a space, or "" when absent.
std::string SampleValue(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  size_t at = text.rfind("\n" + start);
  if (at != std::string::npos) {
    at += 1;
  } else if (text.starts_with(start)) {
    at = 0;
  } else {
    return "";
  }
  const size_t end = text.find('\n', at);
  return text.substr(at + start.size(), end - at - start.size());
}

TEST(ExpositionWriterTest, EscapesHelpAndLabelValues) {
  ExpositionWriter out;
  out.Family("m", "gauge", "back\\slash, \"quotes\" stay,\nnew line");
  out.Sample("m", {{"a", "q\"b\\n\nx"}, {"b", ""}}, 1.5);
  out.Sample("m", {}, uint64_t{18446744073709551615u});
  EXPECT_EQ(out.text(),
            "# HELP m back\\\\slash, \"quotes\" stay,\\nnew line\n"
            "# TYPE m gauge\n"
            "m{a=\"q\\\"b\\\\n\\nx\",b=\"\"} 1.5\n"
            "m 18446744073709551615\n");
}

TEST(ExpositionWriterTest, HistogramBucketsAreCumulativeAndEndWithInf) {
  ExpositionWriter out;
  const double bounds[] = {0.0005, 0.25, 1};
  const uint64_t counts[] = {2, 0, 3, 4};  // the last one: above every bound
  out.Histogram("h_seconds", "Latency.", bounds, counts, 7.25);
  EXPECT_EQ(out.text(),
            "# HELP h_seconds Latency.\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_bucket{le=\"0.0005\"} 2\n"
            "h_seconds_bucket{le=\"0.25\"} 2\n"
            "h_seconds_bucket{le=\"1\"} 5\n"
            "h_seconds_bucket{le=\"+Inf\"} 9\n"
            "h_seconds_sum 7.25\n"
            "h_seconds_count 9\n");
}

TEST(ExpositionWriterTest, FormatsNumbersAsTheFormatReadsThem) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {0.0005, "0.0005"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1797366784.6542294, "1797366784.6542294"},
      {1e-12, "1e-12"},
      {1e300, "1e+300"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
      {0.0 / 0.0, "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatMetricValue(value), text) << text;
}

TEST(MetricsTest, PlacesRequestsInTheirBucketsAndCountsThemByStatus) {
  Workflows workflows;
  Metrics metrics(workflows);
  metrics.CountRequest(200, microseconds(500));  // on a bound: that bucket (le is inclusive)
  metrics.CountRequest(200, nanoseconds(500'001));
  metrics.CountRequest(401, milliseconds(30));
  metrics.CountRequest(503, milliseconds(1500));  // above every bound
  metrics.CountRequest(42, nanoseconds(0));       // no HTTP status: counted apart
  const std::string text = metrics.Render();

  const std::pair<std::string, std::string> expected[] = {
      {"ciconfig_config_requests_total{channel=\"default\",code=\"200\"}", "2"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"400\"}", "0"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"401\"}", "1"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"500\"}", "0"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"503\"}", "1"},
      {"ciconfig_config_requests_total{channel=\"default\",code=\"other\"}", "1"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"0.0005\"}", "2"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"0.001\"}", "3"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"0.025\"}", "3"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"0.05\"}", "4"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"1\"}", "4"},
      {"ciconfig_config_request_duration_seconds_bucket{channel=\"default\",le=\"+Inf\"}", "5"},
      {"ciconfig_config_request_duration_seconds_count{channel=\"default\"}", "5"},
      {"ciconfig_config_request_duration_seconds_sum{channel=\"default\"}", "1.531000001"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  }
  // Codes that never occurred, other than the usual ones, are not listed.
  EXPECT_EQ(text.find("code=\"404\""), std::string::npos);
}

TEST(MetricsTest, ReportsTheCacheAndTheLastRefresh) {
  testing::TempDir root;
  testing::MakeDirs(root / "workflows/web/push");
  testing::MakeDirs(root / "workflows/app/tag");
  testing::WriteFile(root / "workflows/web/push/a.yaml", "steps: []\n");
  testing::WriteFile(root / "workflows/web/push/b.yml", "steps: []\n");
  testing::WriteFile(root / "workflows/web/push/notes.txt", "not a workflow\n");
  testing::WriteFile(root / "workflows/app/tag/c.yaml", "steps: []\n");
  Workflows workflows;
  Metrics metrics(workflows);

  std::string text = metrics.Render();
  EXPECT_EQ(SampleValue(text, "ciconfig_workflow_cache_version"), "0");
  EXPECT_EQ(SampleValue(text, "ciconfig_workflows_cached{channel=\"default\"}"), "0");
  EXPECT_EQ(SampleValue(text, "ciconfig_refresh_last_cycle_timestamp_seconds"), "0");

  ASSERT_FALSE(workflows.ReadAll(root / "workflows"));
  ASSERT_FALSE(workflows.ReadAll(root / "workflows"));
  const auto finished = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  workflows::RefreshReport quiet;
  quiet.pull_duration = quiet.cycle_duration = milliseconds(20);
  quiet.finished = finished - std::chrono::seconds(300);
  workflows::RefreshReport busy;
  busy.trigger = Trigger::kHook;
  busy.updated = true;
  busy.pull_duration = milliseconds(1250);
  busy.cycle_duration = milliseconds(1400);
  busy.finished = finished + milliseconds(500);
  metrics.CountRefresh(quiet);
  metrics.CountRefresh(busy);

  text = metrics.Render();
  EXPECT_EQ(SampleValue(text, "ciconfig_workflow_cache_version"), "2");
  EXPECT_EQ(SampleValue(text, "ciconfig_workflows_cached{channel=\"default\"}"), "3");
  const std::pair<std::string, std::string> cycles[] = {
      {"ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"},
      {"ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"updated\"}", "0"},
      {"ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"updated\"}", "1"},
      {"ciconfig_refresh_cycles_total{trigger=\"signal\",outcome=\"updated\"}", "0"},
      {"ciconfig_refresh_cycle_duration_seconds_bucket{le=\"0.01\"}", "0"},
      {"ciconfig_refresh_cycle_duration_seconds_bucket{le=\"0.025\"}", "1"},
      {"ciconfig_refresh_cycle_duration_seconds_bucket{le=\"2.5\"}", "2"},
      {"ciconfig_refresh_cycle_duration_seconds_sum", "1.42"},
  };
  for (const auto& [series, value] : cycles) {
    EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  }
  EXPECT_EQ(SampleValue(text, "ciconfig_refresh_last_cycle_timestamp_seconds"), "1700000000.5");
  EXPECT_EQ(SampleValue(text, "ciconfig_refresh_last_pull_duration_seconds"), "1.25");
}

TEST(MetricsTest, CountsFailedCyclesByKindApartFromTheCompletedOnes) {
  Workflows workflows;
  Metrics metrics(workflows);
  std::string text = metrics.Render();
  for (const char* kind :
       {"unreachable", "authentication", "non_fast_forward", "local", "scan", "other"}) {
    const std::string series =
        "ciconfig_refresh_failures_total{kind=\"" + std::string(kind) + "\"}";
    EXPECT_EQ(SampleValue(text, series), "0") << series << "\n" << text;
  }
  EXPECT_EQ(SampleValue(text, "ciconfig_last_pull_success_timestamp_seconds"), "0");

  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  workflows::RefreshReport ok;
  ok.pull_duration = ok.cycle_duration = milliseconds(20);
  ok.finished = at;
  metrics.CountRefresh(ok);
  workflows::RefreshReport failed;
  failed.trigger = Trigger::kHook;
  failed.error = Error(Error::Code::kPullUnreachable, "failed to pull repository: unreachable");
  failed.failure = workflows::PullFailure::kUnreachable;
  failed.pull_duration = failed.cycle_duration = std::chrono::seconds(120);
  failed.finished = at + std::chrono::seconds(300);
  metrics.CountRefresh(failed);
  failed.error = Error(Error::Code::kPullNonFastForward, "failed to pull repository: rewritten");
  failed.failure = workflows::PullFailure::kNonFastForward;
  failed.pull_duration = milliseconds(30);
  failed.finished = at + std::chrono::seconds(600);
  metrics.CountRefresh(failed);

  text = metrics.Render();
  const std::pair<std::string, std::string> expected[] = {
      {"ciconfig_refresh_failures_total{kind=\"unreachable\"}", "1"},
      {"ciconfig_refresh_failures_total{kind=\"non_fast_forward\"}", "1"},
      {"ciconfig_refresh_failures_total{kind=\"local\"}", "0"},
      // Failed cycles are not completed ones, and their time stays out of the histogram.
      {"ciconfig_refresh_cycles_total{trigger=\"hook\",outcome=\"up_to_date\"}", "0"},
      {"ciconfig_refresh_cycles_total{trigger=\"timer\",outcome=\"up_to_date\"}", "1"},
      {"ciconfig_refresh_cycle_duration_seconds_count", "1"},
      {"ciconfig_last_pull_success_timestamp_seconds", "1700000000"},
      {"ciconfig_refresh_last_cycle_timestamp_seconds", "1700000600"},
      {"ciconfig_refresh_last_pull_duration_seconds", "0.03"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  }
}

TEST(MetricsTest, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  Workflows workflows;
  Metrics metrics(workflows);
  metrics.WatchListener("config", 100, std::make_shared<http::ServerCounters>());
  const std::string text = metrics.Render();
  const std::vector<std::string> families = {
      "ciconfig_config_requests_total counter",
      "ciconfig_config_request_duration_seconds histogram",
      "ciconfig_verification_failures_total counter",
      "ciconfig_workflow_cache_version gauge",
      "ciconfig_workflows_cached gauge",
      "ciconfig_refresh_cycles_total counter",
      "ciconfig_refresh_cycle_duration_seconds histogram",
      "ciconfig_hooks_total counter",
      "ciconfig_hooks_passed_on_total counter",
      "ciconfig_key_reloads_total counter",
      "ciconfig_refresh_last_cycle_timestamp_seconds gauge",
      "ciconfig_refresh_last_pull_duration_seconds gauge",
      "ciconfig_refresh_failures_total counter",
      "ciconfig_last_pull_success_timestamp_seconds gauge",
      "ciconfig_connections_open gauge",
      "ciconfig_connections_max gauge",
      "ciconfig_connections_evicted_total counter",
      "ciconfig_connections_evicted_unfinished_total counter",
      "ciconfig_connections_refused_total counter",
      "ciconfig_request_head_bytes_reserved gauge",
      "ciconfig_request_body_bytes_reserved gauge",
      "ciconfig_request_heads_refused_total counter",
      "ciconfig_request_bodies_refused_total counter",
      "ciconfig_reply_bytes_reserved gauge",
      "ciconfig_replies_refused_total counter",
  };
  for (const std::string& family : families) {
    const std::string name = family.substr(0, family.find(' '));
    const size_t help = text.find("# HELP " + name + " ");
    const size_t type = text.find("# TYPE " + family + "\n");
    const size_t sample = text.find("\n" + name);
    ASSERT_NE(help, std::string::npos) << name;
    ASSERT_NE(type, std::string::npos) << name;
    EXPECT_LT(help, type) << name;
    EXPECT_LT(type, text.find("\n" + name, type)) << name;
    EXPECT_GT(sample, help) << name;
  }
}

TEST(MetricsTest, ReportsEachListenersConnectionsAndRequestBudget) {
  Workflows workflows;
  Metrics metrics(workflows);
  EXPECT_EQ(metrics.Render().find("ciconfig_connections"), std::string::npos);
  auto config = std::make_shared<http::ServerCounters>();
  auto ops = std::make_shared<http::ServerCounters>();
  metrics.WatchListener("config", 900, config);
  metrics.WatchListener("ops", 64, ops);
  config->open = 12;
  config->evicted = 3;
  config->refused = 2;
  config->head_bytes_reserved = 3 << 20;
  config->body_bytes_reserved = 1 << 20;
  config->heads_refused = 7;
  config->bodies_refused = 5;
  config->evicted_unfinished = 4;
  config->reply_bytes_reserved = 2 << 20;
  config->replies_refused = 6;
  ops->open = 1;
  const std::string text = metrics.Render();
  const std::pair<std::string, std::string> expected[] = {
      {"ciconfig_connections_open{listener=\"config\"}", "12"},
      {"ciconfig_connections_open{listener=\"ops\"}", "1"},
      {"ciconfig_connections_max{listener=\"config\"}", "900"},
      {"ciconfig_connections_max{listener=\"ops\"}", "64"},
      {"ciconfig_connections_evicted_total{listener=\"config\"}", "3"},
      {"ciconfig_connections_refused_total{listener=\"config\"}", "2"},
      {"ciconfig_connections_refused_total{listener=\"ops\"}", "0"},
      {"ciconfig_request_head_bytes_reserved{listener=\"config\"}", "3145728"},
      {"ciconfig_request_body_bytes_reserved{listener=\"config\"}", "1048576"},
      {"ciconfig_request_heads_refused_total{listener=\"config\"}", "7"},
      {"ciconfig_request_bodies_refused_total{listener=\"config\"}", "5"},
      {"ciconfig_request_heads_refused_total{listener=\"ops\"}", "0"},
      {"ciconfig_connections_evicted_unfinished_total{listener=\"config\"}", "4"},
      {"ciconfig_reply_bytes_reserved{listener=\"config\"}", "2097152"},
      {"ciconfig_replies_refused_total{listener=\"config\"}", "6"},
      {"ciconfig_replies_refused_total{listener=\"ops\"}", "0"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(SampleValue(text, series), value) << series << "\n" << text;
  }
}

// A request for /ciconfig signed now by `signer`, the way the CI server signs it.
http::Request Signed(const Signer& signer, const std::string& body,
                     std::time_t created = std::time(nullptr)) {
  http::Request r;
  r.method = "POST";
  r.target = r.raw_path = r.path = "/ciconfig";
  r.body = body;
  r.headers.Add("Host", "127.0.0.1");
  for (const auto& [name, value] : signer.Headers("/ciconfig", body, created)) {
    r.headers.Add(name, value);
  }
  return r;
}

TEST(ClassifyVerifyFailureTest, SortsVerifyFailuresIntoTheirReasons) {
  const Signer signer;
  const Signer stranger;
  const std::string body = R"({"repo":{"name":"web"},"pipeline":{"event":"push"}})";
  struct Case {
    std::string name;
    http::Request request;
    VerifyFailure reason;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, http::Request request, VerifyFailure reason) {
    cases.push_back({std::move(name), std::move(request), reason});
  };
  http::Request r = Signed(signer, body);
  r.headers.Del("Signature");
  r.headers.Del("Signature-Input");
  add("no signature fields", r, VerifyFailure::kMissingSignature);
  r = Signed(signer, body);
  r.headers.Set("Signature", "woodpecker-ci-extensions=\"text\"");
  add("signature not a byte sequence", r, VerifyFailure::kMalformedSignature);
  r = Signed(signer, body);
  r.headers.Set("Signature-Input", "other=(\"@request-target\")");
  add("no member under the label", r, VerifyFailure::kMalformedSignature);
  r = Signed(signer, body);
  r.headers.Set("Signature-Input",
                "woodpecker-ci-extensions=(\"@request-target\" "
                "\"content-digest\");keyid=\"k\"");
  add("no created parameter", r, VerifyFailure::kMalformedSignature);
  r = Signed(signer, body);
  r.headers.Set("Signature-Input", "woodpecker-ci-extensions=(\"@method\");created=1");
  add("required components not covered", r, VerifyFailure::kUncoveredComponents);
  add("signed a minute ago", Signed(signer, body, std::time(nullptr) - 60),
      VerifyFailure::kTimeWindow);
  add("signed a minute ahead", Signed(signer, body, std::time(nullptr) + 60),
      VerifyFailure::kTimeWindow);
  r = Signed(stranger, body);
  add("signed with another key", r, VerifyFailure::kBadSignature);
  r = Signed(signer, body);
  r.body[3] = 'X';
  add("body changed after signing", r, VerifyFailure::kDigestMismatch);
  r = Signed(signer, body);
  r.headers.Del("Content-Digest");
  add("no content digest", r, VerifyFailure::kDigestMismatch);
  r = Signed(signer, body);
  r.body_error = Error(Error::Code::kBodyTooLarge, "http: request body too large");
  add("body beyond the limit", r, VerifyFailure::kBodyTooLarge);
  r = Signed(signer, body);
  r.headers.Del("Signature");
  r.body_error = Error(Error::Code::kBodyTooLarge, "http: request body too large");
  add("body beyond the limit, signature looked for in the trailers", r,
      VerifyFailure::kBodyTooLarge);
  r = Signed(signer, body);
  r.headers.Set("Content-Digest", "sha-256=:" + ciconfig::testing::Base64("x") + ":");
  add("digest that the signature does not cover", r, VerifyFailure::kBadSignature);

  for (Case& c : cases) {
    const Error e = Verify(signer.public_key(), c.request);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(VerifyFailureLabel(ClassifyVerifyFailure(e)), VerifyFailureLabel(c.reason))
        << c.name << ": " << e.message();
  }
  // A signed request that passes is never classified; it must pass for the table to mean
  // anything.
  http::Request good = Signed(signer, body);
  EXPECT_FALSE(Verify(signer.public_key(), good));
}

// Rarer failures, each reached through Verify: the reason comes from the failure's code,
// whatever its text says.
TEST(ClassifyVerifyFailureTest, SortsRareFailuresByTheirCode) {
  const Signer signer;
  const std::string body = R"({"repo":{"name":"web"},"pipeline":{"event":"push"}})";
  const std::string created = ";created=" + std::to_string(std::time(nullptr));
  const auto covering = [&](const std::string& components) {
    http::Request r = Signed(signer, body);
    r.headers.Set("Signature-Input",
                  "woodpecker-ci-extensions=(\"@request-target\" "
                  "\"content-digest\" " +
                      components + ")" + created);
    return r;
  };
  struct Case {
    std::string name;
    http::Request request;
    std::string text;
    VerifyFailure reason;
  };
  std::vector<Case> cases;
  cases.push_back({"covered field absent", covering("\"x-trace\""), "header x-trace not found",
                   VerifyFailure::kMalformedSignature});
  cases.push_back({"unknown derived component", covering("\"@status\""),
                   "derived header @status not found", VerifyFailure::kMalformedSignature});
  cases.push_back({"unknown component parameter", covering("\"content-type\";zz"),
                   "unknown component parameter \"zz\" on component content-type",
                   VerifyFailure::kMalformedSignature});
  http::Request query = Signed(signer, body);
  query.has_query = true;
  query.raw_query = "a=%zz";
  cases.push_back({"query that does not parse", query, "cannot parse query: a=%zz",
                   VerifyFailure::kMalformedSignature});
  http::Request huge = covering(
      "\"x-big\" \"x-big\" \"x-big\" \"x-big\" \"x-big\" "
      "\"x-big\" \"x-big\" \"x-big\" \"x-big\"");
  huge.headers.Add("X-Big", std::string(1024 * 1024, 'b'));
  cases.push_back(
      {"signature base beyond its bound", huge, "signature base too large", VerifyFailure::kOther});
  for (Case& c : cases) {
    const Error e = Verify(signer.public_key(), c.request);
    EXPECT_EQ(e.message(), c.text) << c.name;
    EXPECT_EQ(VerifyFailureLabel(ClassifyVerifyFailure(e)), VerifyFailureLabel(c.reason)) << c.name;
  }
  // The text of a body limit without its code is no body limit.
  EXPECT_EQ(ClassifyVerifyFailure(Error("http: request body too large")), VerifyFailure::kOther);
}

TEST(ParseListenAddressTest, SplitsHostAndPortOrNamesTheFault) {
  struct Case {
    std::string address;
    std::string host;
    int64_t port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100, ""},
      {"[::1]:9100", "[::1]", 9100, ""},
      {":0", "", 0, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"127.0.0.1", "", 0, "listen tcp 127.0.0.1: missing port in address"},
      {"[::1]", "", 0, "listen tcp [::1]: missing port in address"},
      {"127.0.0.1:", "", 0, "listen tcp 127.0.0.1:: invalid port"},
      {"127.0.0.1:65536", "", 0, "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "", 0, "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:http", "", 0, "listen tcp 127.0.0.1:http: invalid port"},
  };
  for (const Case& c : cases) {
    const Result<ListenAddress> parsed = ParseListenAddress(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.address;
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.error().message();
    EXPECT_EQ(parsed.value().host, c.host) << c.address;
    EXPECT_EQ(parsed.value().port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace ciconfig::ops
