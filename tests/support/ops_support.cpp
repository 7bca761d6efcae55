#include "ops_support.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

Headers HubSigned(const std::string& secret, const std::string& body) {
  return {{"Content-Type", "application/json"},
          {"X-Hub-Signature-256", "sha256=" + HmacSha256Hex(secret, body)}};
}

Headers GiteaSigned(const std::string& secret, const std::string& body) {
  return {{"Content-Type", "application/json"}, {"X-Gitea-Signature", HmacSha256Hex(secret, body)}};
}

Headers GitlabToken(const std::string& secret) {
  return {{"Content-Type", "application/json"}, {"X-Gitlab-Token", secret}};
}

std::string PushPayload(const std::string& ref) {
  return R"({"ref":")" + ref + R"(","before":"0000","after":"1111","repository":{"name":"wf"}})";
}

std::optional<HttpReply> PostHook(int port, const Headers& headers, const std::string& body,
                                  const std::string& ip) {
  return HttpRequestAt(ip, port, "POST", "/hooks/push", headers, body);
}

std::string Metric(int port, const std::string& series, const std::string& ip) {
  const std::optional<HttpReply> scrape = HttpRequestAt(ip, port, "GET", "/metrics");
  if (!scrape || scrape->status != 200) return "";
  std::istringstream lines(scrape->body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "";
}

bool WaitForMetric(int port, const std::string& series, const std::string& value,
                   std::chrono::milliseconds timeout, const std::string& ip) {
  const auto deadline = Clock::now() + timeout;
  while (Metric(port, series, ip) != value) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string StripColours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<LoggedCycle> LoggedCycles(const std::string& log) {
  constexpr std::string_view kTrigger = "  ├─ trigger: ";
  constexpr std::string_view kRequests = "  └─ requests: ";
  std::vector<LoggedCycle> cycles;
  std::istringstream lines(StripColours(log));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.ends_with(" refresh cycle started")) continue;
    std::string trigger;
    std::string requests;
    if (!std::getline(lines, trigger) || !trigger.starts_with(kTrigger)) continue;
    if (!std::getline(lines, requests) || !requests.starts_with(kRequests)) continue;
    cycles.push_back(
        {trigger.substr(kTrigger.size()), std::stoi(requests.substr(kRequests.size()))});
  }
  return cycles;
}

bool WaitUntilServed(int port, const Signer& signer, const std::string& text,
                     std::chrono::milliseconds timeout, const std::string& repo,
                     const std::string& event) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::optional<HttpReply> reply = SignedPost(port, signer, RequestBody(repo, event));
    if (reply && reply->status == 200 && reply->body.find(text) != std::string::npos) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

double Quantile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace ciconfig::testing
