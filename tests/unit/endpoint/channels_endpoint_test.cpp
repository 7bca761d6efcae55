// The endpoint with channels, on request threads while the refresh moves a channel's branch:
// each reply comes from one tree of the channel its repository gets, names that channel, and
// the metrics count it under that channel.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/endpoint.h"
#include "git_servers.h"
#include "ops/metrics.h"
#include "signer.h"
#include "support.h"
#include "workflows/cache.h"
#include "workflows/revision.h"

namespace ciconfig::endpoint {
namespace {

using testing::Git;

constexpr int kGenerations = 12;

// A clone whose main has channels.yaml, and a branch per generation of two workflows that say
// which generation they are; the remote's canary starts at the first.
struct Clone {
  testing::TempDir dir;
  std::vector<std::string> generations;
  Clone() {
    const std::string git = "-C " + dir.path() + " ";
    Git("init -q -b main " + dir.path());
    testing::WriteFile(dir / "channels.yaml",
                       "channels:\n  - {name: canary, ref: canary, repositories: [\"acme/*\"]}\n");
    Write("main");
    Git(git + "add -A");
    Git(git + "commit -q -m main");
    for (int g = 1; g <= kGenerations; ++g) {
      Git(git + "checkout -q -b g" + std::to_string(g) + " main");
      Write("g" + std::to_string(g));
      Git(git + "commit -q -am g" + std::to_string(g));
      generations.push_back(Git(git + "rev-parse HEAD"));
    }
    Git(git + "checkout -q main");
    Move(0);
  }
  void Write(const std::string& generation) {
    for (const char* name : {"a.yaml", "b.yaml"}) {
      testing::WriteFile(dir / "workflows/api/push/" + name, "# nonotify\n" + generation + "\n");
    }
  }
  void Move(int generation) {
    Git("-C " + dir.path() + " update-ref refs/remotes/origin/canary " + generations[generation]);
  }
};

http::Request Signed(const testing::Signer& signer, const std::string& full_name) {
  http::Request request;
  request.method = "POST";
  request.target = request.raw_path = request.path = "/ciconfig";
  request.body = R"({"repo":{"owner":"x","name":"api","full_name":")" + full_name +
                 R"("},"pipeline":{"event":"push"}})";
  for (const auto& [name, value] : signer.Headers("/ciconfig", request.body)) {
    request.headers.Add(name, value);
  }
  return request;
}

// The generation line of each item of a reply.
std::vector<std::string> Generations(const std::string& body) {
  std::vector<std::string> lines;
  const boost::json::value reply = boost::json::parse(body);
  for (const auto& item : reply.at("configs").as_array()) {
    const std::string data(item.at("data").as_string());
    lines.push_back(data.substr(11, data.find('\n', 11) - 11));
  }
  return lines;
}

TEST(ChannelEndpointTest, EachReplyComesFromOneTreeOfItsChannelWhileTheChannelMoves) {
  cilogger::SetDefault(cilogger::Discard());
  Clone clone;
  workflows::Workflows cache;
  ASSERT_FALSE(workflows::ScanClone(cache, clone.dir.path()));
  const testing::Signer signer;
  auto metrics = std::make_shared<ops::Metrics>(cache);
  const http::Handler handler =
      MakeEndpoint({.key = std::make_shared<CurrentKey>(signer.public_key()),
                    .workflows = &cache,
                    .count_request = [metrics](int status, std::chrono::nanoseconds elapsed,
                                               std::string_view channel) {
                      metrics->CountRequest(status, elapsed, channel);
                    }});

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const bool canary = t % 2 == 0;
      while (!stop.load()) {
        http::Request request = Signed(signer, canary ? "acme/api" : "other/api");
        const http::Response reply = handler(request);
        const std::vector<std::string> lines =
            reply.status == 200 ? Generations(reply.body) : std::vector<std::string>();
        const bool one_tree = lines.size() == 2 && lines[0] == lines[1];
        const bool right_tree = one_tree && (canary ? lines[0] != "main" : lines[0] == "main");
        if (!right_tree ||
            reply.fields.Get("X-Workflows-Channel") != (canary ? "canary" : "default")) {
          ++wrong;
        }
        ++replies;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int move = 1; move < kGenerations; ++move) {
    clone.Move(move);
    cache.RefreshChannels(workflows::ChannelSource{clone.dir.path(), nullptr});
    const int seen = replies.load();
    while (replies.load() < seen + 8 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  http::Request last = Signed(signer, "acme/api");
  EXPECT_EQ(Generations(handler(last).body).at(0), "g" + std::to_string(kGenerations));
  const std::string text = metrics->Render();
  EXPECT_NE(text.find("ciconfig_config_requests_total{channel=\"canary\",code=\"200\"} "),
            std::string::npos);
  EXPECT_NE(text.find("ciconfig_config_requests_total{channel=\"default\",code=\"200\"} "),
            std::string::npos);
}

}  // namespace
}  // namespace ciconfig::endpoint
