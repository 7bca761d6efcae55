// The service under many connections: a thousand kept-alive connections at once, and a stop
// signal while requests keep coming.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

Outcome Exchange(Socket& socket, const std::string& request) {
  if (!socket.ok()) return Outcome::kRefused;
  if (!socket.SendAll(request, seconds(10))) return Outcome::kNoReply;
  std::optional<HttpReply> reply = socket.ReadReply(seconds(20));
  // Nothing read at all: the connection ended before the service took the request.
  if (!reply) return socket.pending().empty() ? Outcome::kNoReply : Outcome::kPartial;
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
        const Outcome outcome =
            Exchange(*socket, SignedRequestBytes(fixture.signer(), body, keep_alive));
        if (outcome != Outcome::kComplete) socket.reset();
        std::lock_guard lock(mu);
        ++outcomes[outcome];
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
    if (Exchange(*in_flight[i], in_flight_rest[i]) == Outcome::kComplete) ++in_flight_ok;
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
  EXPECT_EQ(Count(out, "request completed"),
            static_cast<size_t>(outcomes[Outcome::kComplete] + in_flight_ok));
}

}  // namespace
}  // namespace ciconfig::testing
