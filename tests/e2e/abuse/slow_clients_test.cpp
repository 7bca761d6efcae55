// Clients that trickle their request heads one byte per second: the service closes them at
// its 15-second read limit, and meanwhile answers signed requests on fresh connections within
// their normal latency.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// This number sizes the three per-client vectors in the test; one index names the same client in
// each of them.
constexpr int kSlowClients = 500;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Latencies of signed requests on fresh connections, one after another, until `stop` is set
// or `count` requests were made; every reply must be 200.
std::vector<double> SignedLatencies(Fixture& fixture, size_t count, const std::atomic<bool>* stop) {
  // With a null `stop` the count ends the loop; with SIZE_MAX the flag does. The flag is checked
  // between requests, so one already under way finishes and is recorded.
  std::vector<double> latencies;
  while (latencies.size() < count && !(stop && *stop)) {
    const auto start = Clock::now();
    std::optional<HttpReply> reply = fixture.Post();
    latencies.push_back(MillisSince(start));
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
    // The pause holds the load run to at most 50 requests a second; the baseline run has no pause.
    if (stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return latencies;
}

TEST(SlowClients, TrickledHeadsAreClosedAtTheReadLimitWhileSignedRequestsAreServed) {
  RaiseDescriptorLimit(4096);
  Fixture fixture;
  const ProcFigures idle = Figures(fixture.pid());
  const std::vector<double> baseline = SignedLatencies(fixture, 200, nullptr);

  // A head that never ends within the read limit: one byte each second.
  const std::string head = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<Socket>> slow;
  std::vector<Clock::time_point> opened;
  // An empty entry means the connection is still open; a value is its age in seconds at closing.
  std::vector<std::optional<double>> closed_after(kSlowClients);
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<Socket>(fixture.port()));
    opened.push_back(Clock::now());
    ASSERT_TRUE(slow.back()->ok()) << "connection " << i;
  }

  std::atomic<bool> stop{false};
  std::vector<double> during;
  // `during` belongs to this thread until the join. No ASSERT may stand between here and the join:
  // returning with the thread still joinable would terminate the process.
  std::thread signed_client([&] { during = SignedLatencies(fixture, SIZE_MAX, &stop); });

  const auto limit = Clock::now() + seconds(25);
  size_t sent = 0, open = kSlowClients;
  auto next_byte = Clock::now();
  while (open > 0 && Clock::now() < limit) {
    if (Clock::now() >= next_byte) {
      // By the 25 s limit at most 25 of the head's 50 bytes have gone, so the service never sees a
      // complete head.
      const char byte = sent < head.size() ? head[sent] : 'a';
      for (int i = 0; i < kSlowClients; ++i) {
        // A failed send is ignored, as the recv below is what detects a close.
        if (!closed_after[i]) send(slow[i]->fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ++sent;
      // Stepping from the schedule, not from the current time, keeps delays in the loop from
      // adding up.
      next_byte += seconds(1);
    }
    std::vector<pollfd> fds;
    // Closed clients are left out of `fds`, so positions shift: with client 0 closed, fds[0] is
    // client 1 and index[0] is 1.
    std::vector<int> index;
    for (int i = 0; i < kSlowClients; ++i) {
      if (closed_after[i]) continue;
      fds.push_back(pollfd{slow[i]->fd(), POLLIN, 0});
      index.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      // Bytes sent before the close are discarded and the socket is polled again; end of stream or
      // an error counts as closed.
      if (recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      closed_after[index[k]] =
          std::chrono::duration<double>(Clock::now() - opened[index[k]]).count();
      --open;
    }
  }
  stop = true;
  signed_client.join();

  double earliest = 1e9, latest = 0;
  for (int i = 0; i < kSlowClients; ++i) {
    ASSERT_TRUE(closed_after[i]) << "slow connection " << i << " still open after 25 s";
    earliest = std::min(earliest, *closed_after[i]);
    latest = std::max(latest, *closed_after[i]);
  }
  // Ages start once the socket is constructed, so they may fall slightly short of the service's
  // own 15 s.
  EXPECT_GE(earliest, 14.5);
  EXPECT_LE(latest, 17.0);

  const double baseline_p99 = Percentile(baseline, 99);
  const double during_p99 = Percentile(during, 99);
  std::cout << "slow clients closed after " << earliest << " to " << latest << " s; signed p99 "
            << baseline_p99 << " ms idle, " << during_p99 << " ms with " << kSlowClients
            << " slow clients (" << during.size() << " requests)\n";
  ASSERT_GT(during.size(), 100u);
  EXPECT_LT(during_p99, 100.0);

  // The slow connections leave nothing behind.
  slow.clear();
  const ProcFigures settled = fixture.SettleTowards(idle, 8 * 1024, 2, seconds(5));
  std::cout << "descriptors idle " << idle.fds << ", after " << settled.fds << "; RSS idle "
            << idle.rss_kb << " kB, after " << settled.rss_kb << " kB\n";
  // Two descriptors of slack are far below the 500 connections, so leaking even a few of them
  // fails.
  EXPECT_LE(settled.fds, idle.fds + 2);
}

}  // namespace
}  // namespace ciconfig::testing
