// Clients that go away in the middle of a request or of a reply too large for the socket
// buffers: the service's descriptors and resident memory return to their idle level.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <iostream>
#include <thread>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kClientsPerCase = 50;
// 40 workflows of 200 kB: a reply of about 8 MB, far more than both socket buffers hold
// while the client does not read.
constexpr int kWorkflows = 40;
constexpr size_t kWorkflowSize = 200 * 1000;

void ResetOnClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

TEST(Disconnects, ClientsLeavingMidRequestOrMidReplyLeakNothing) {
  RaiseDescriptorLimit(4096);
  Fixture fixture(kWorkflows, kWorkflowSize);
  // Signed afresh for each use: a signature is good for ten seconds only.
  auto request = [&] {
    return SignedRequestBytes(fixture.signer(), RequestBody("web", "push"), /*keep_alive=*/true);
  };
  const size_t head_size = request().find("\r\n\r\n") + 4;

  // Warm up: full replies, several at once, so the figures below include what serving a
  // large reply keeps for later (the prepared replies, the allocator's pools).
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        std::optional<HttpReply> reply = fixture.Post();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_GT(reply->body.size(), kWorkflows * kWorkflowSize);
      });
    }
    for (auto& t : clients) t.join();
  }
  std::this_thread::sleep_for(seconds(1));
  const ProcFigures idle = Figures(fixture.pid());

  struct Case {
    std::string name;
    std::function<void(Socket&)> act;  // runs on a connected socket, which is closed after
  };
  const Case cases[] = {
      {"closes inside the head", [&](Socket& s) { s.SendAll(request().substr(0, head_size / 2)); }},
      {"closes inside the body",
       [&](Socket& s) { s.SendAll(request().substr(0, head_size + 10)); }},
      {"resets inside the body",
       [&](Socket& s) {
         s.SendAll(request().substr(0, head_size + 10));
         ResetOnClose(s.fd());
       }},
      {"closes without reading the reply",
       [&](Socket& s) {
         s.SendAll(request());
         std::this_thread::sleep_for(milliseconds(5));
       }},
      {"reads part of the reply, then resets",
       [&](Socket& s) {
         s.SendAll(request());
         char buf[65536];
         size_t got = 0;
         const auto until = std::chrono::steady_clock::now() + seconds(15);
         while (got < sizeof buf && std::chrono::steady_clock::now() < until) {
           pollfd p{s.fd(), POLLIN, 0};
           if (poll(&p, 1, 100) <= 0) continue;
           const ssize_t n = recv(s.fd(), buf, sizeof buf - got, 0);
           if (n <= 0) break;
           got += static_cast<size_t>(n);
         }
         EXPECT_GT(got, 0u);
         ResetOnClose(s.fd());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Socket>> sockets;
    for (int i = 0; i < kClientsPerCase; ++i) {
      sockets.push_back(std::make_unique<Socket>(fixture.port()));
      ASSERT_TRUE(sockets.back()->ok());
      c.act(*sockets.back());
    }
    sockets.clear();
  }

  const ProcFigures settled = fixture.SettleTowards(idle, 16 * 1024, 0, seconds(20));
  std::cout << "descriptors idle " << idle.fds << ", after " << settled.fds << "; RSS idle "
            << idle.rss_kb << " kB, after " << settled.rss_kb << " kB, peak " << settled.peak_kb
            << " kB\n";
  EXPECT_LE(settled.fds, idle.fds);
  EXPECT_LE(settled.rss_kb, idle.rss_kb + 16 * 1024);

  // And the service still serves the whole reply.
  std::optional<HttpReply> reply = fixture.Post();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_GT(reply->body.size(), kWorkflows * kWorkflowSize);
}

}  // namespace
}  // namespace ciconfig::testing
