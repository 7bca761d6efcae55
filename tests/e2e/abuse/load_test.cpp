// The service under many connections: a thousand kept-alive connections at once, and a stop
// signal while requests keep coming.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Load, AThousandKeptAliveConnectionsEachGetTheirSignedReplies) {
  constexpr int kConnections = 1000;
  RaiseDescriptorLimit(8192);
  Fixture fixture;
  const std::string body = RequestBody("web", "push");
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<Socket>(fixture.port()));
    ASSERT_TRUE(sockets.back()->ok()) << "connection " << i;
  }
  // The service holds them all at once.
  const auto deadline = Clock::now() + seconds(10);
  while (Figures(fixture.pid()).fds < kConnections && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GE(Figures(fixture.pid()).fds, kConnections);
  // Two rounds: every connection is still open and served after its first reply.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& s : sockets) {
      ASSERT_TRUE(s->SendAll(SignedRequestBytes(fixture.signer(), body, /*keep_alive=*/true)));
    }
    int ok = 0;
    for (auto& s : sockets) {
      std::optional<HttpReply> reply = s->ReadReply(seconds(20));
      if (reply && reply->status == 200 && reply->body.find("w1.yaml") != std::string::npos &&
          reply->Header("Connection") != "close") {
        ++ok;
      }
    }
    EXPECT_EQ(ok, kConnections);
  }
}

// What one request of a client under load came to.
enum class Outcome { kComplete, kRefused, kNoReply, kPartial, kUnexpected };

Outcome Exchange(Socket& socket, const std::string& request, std::string* request_id = nullptr) {
  if (!socket.ok()) return Outcome::kRefused;
  if (!socket.SendAll(request, seconds(10))) return Outcome::kNoReply;
  std::optional<HttpReply> reply = socket.ReadReply(seconds(20));
  // Nothing read at all: the connection ended before the service took the request.
  if (!reply) return socket.pending().empty() ? Outcome::kNoReply : Outcome::kPartial;
  if (request_id) *request_id = reply->Header("X-Request-Id");
  return reply->status == 200 && reply->body.find("w1.yaml") != std::string::npos
             ? Outcome::kComplete
             : Outcome::kUnexpected;
}

TEST(Load, SigtermUnderLoadFinishesEveryAcceptedRequestAndExitsZero) {
  RaiseDescriptorLimit(4096);
  Fixture fixture;
  const std::string body = RequestBody("web", "push");
  std::mutex mu;
  std::map<Outcome, int> outcomes;
  std::set<std::string> replied;  // request IDs of the replies that arrived
  std::atomic<bool> stop{false};

  // Requests in progress at the signal: the head and half the body sent before it.
  constexpr int kInFlight = 20;
  std::vector<std::unique_ptr<Socket>> in_flight;
  std::vector<std::string> in_flight_rest;
  for (int i = 0; i < kInFlight; ++i) {
    const std::string request = SignedRequestBytes(fixture.signer(), body, false);
    const size_t split = request.size() - body.size() / 2;
    in_flight.push_back(std::make_unique<Socket>(fixture.port()));
    ASSERT_TRUE(in_flight.back()->SendAll(request.substr(0, split)));
    in_flight_rest.push_back(request.substr(split));
  }

  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    const bool keep_alive = i % 2 == 0;
    clients.emplace_back([&, keep_alive] {
      std::unique_ptr<Socket> socket;
      while (!stop) {
        if (!socket || !keep_alive) socket = std::make_unique<Socket>(fixture.port());
        std::string id;
        const Outcome outcome =
            Exchange(*socket, SignedRequestBytes(fixture.signer(), body, keep_alive), &id);
        if (outcome != Outcome::kComplete) socket.reset();
        std::lock_guard lock(mu);
        ++outcomes[outcome];
        if (!id.empty()) replied.insert(id);
        if (outcome == Outcome::kRefused) {
          std::this_thread::sleep_for(milliseconds(20));
        }
      }
    });
  }

  std::this_thread::sleep_for(seconds(2));
  fixture.service().process().Signal(SIGTERM);
  ASSERT_TRUE(
      fixture.service().process().WaitForOutput("server received a stop signal", seconds(10)));
  std::this_thread::sleep_for(milliseconds(300));
  int in_flight_ok = 0;
  for (int i = 0; i < kInFlight; ++i) {
    std::string id;
    if (Exchange(*in_flight[i], in_flight_rest[i], &id) == Outcome::kComplete) ++in_flight_ok;
    replied.insert(id);
  }
  const std::optional<int> status = fixture.service().process().Wait(seconds(15));
  stop = true;
  for (auto& t : clients) t.join();

  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(in_flight_ok, kInFlight);
  const std::string out = fixture.service().process().out();
  EXPECT_NE(out.find("server has been shutdown"), std::string::npos);
  EXPECT_EQ(out.find("timeout expired, force the shutdown"), std::string::npos);
  std::cout << "under load: " << outcomes[Outcome::kComplete] << " complete, "
            << outcomes[Outcome::kRefused] << " refused, " << outcomes[Outcome::kNoReply]
            << " closed before the request was taken, " << outcomes[Outcome::kPartial]
            << " partial, " << outcomes[Outcome::kUnexpected] << " unexpected\n";
  EXPECT_GT(outcomes[Outcome::kComplete], 100);
  EXPECT_EQ(outcomes[Outcome::kPartial], 0);
  EXPECT_EQ(outcomes[Outcome::kUnexpected], 0);
  // Every request that the service handled reached its client whole.
  const std::regex logged_id("request_id:\\S*\\s+([0-9a-z]{26})");
  size_t logged = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), logged_id);
       it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[1];
    if (replied.count(id) == 0) {
      const size_t at = out.find(id);
      ADD_FAILURE() << "handled but not replied: " << id << "\n"
                    << out.substr(at > 2000 ? at - 2000 : 0, 4000);
    }
    ++logged;
  }
  EXPECT_GE(logged, replied.size());
}

}  // namespace
}  // namespace ciconfig::testing
