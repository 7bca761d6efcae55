// Oversized requests against the real service: heads beyond the head limit or of more field
// lines than a head may carry, bodies far beyond the body limit, endless chunk lines and
// trailers, and heads built to make the signature check allocate. Each is refused, the connection
// ends, and the service's peak resident memory stays within 40 MB of its idle figure.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>
#include <functional>
#include <iostream>

#include "abuse_support.h"

namespace ciconfig::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr long kMemoryToleranceKb = 40 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

struct Flooded {
  std::optional<HttpReply> reply;
  uint64_t sent = 0;    // bytes the kernel took from the client
  bool closed = false;  // the service ended the connection
};

// Sends `head`, then `piece` over and over until `piece_bytes` have gone, then `tail`, reading
// whatever the service answers meanwhile; stops sending once the service closes.
Flooded Flood(int port, const std::string& head, const std::string& piece, uint64_t piece_bytes,
              const std::string& tail, Millis timeout = Millis(30000)) {
  Flooded result;
  Socket socket(port);
  if (!socket.ok()) return result;
  const auto deadline = Clock::now() + timeout;
  std::string received;
  uint64_t piece_sent = 0;
  size_t head_sent = 0, tail_sent = 0, offset = 0;
  bool sending = true;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{socket.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 200) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(socket.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        result.closed = true;
        break;
      }
    }
    if (!sending || !(p.revents & POLLOUT)) continue;
    std::string_view next;
    if (head_sent < head.size()) {
      next = std::string_view(head).substr(head_sent);
    } else if (piece_sent < piece_bytes) {
      next = std::string_view(piece).substr(offset);
      if (next.size() > piece_bytes - piece_sent) next = next.substr(0, piece_bytes - piece_sent);
    } else if (tail_sent < tail.size()) {
      next = std::string_view(tail).substr(tail_sent);
    } else {
      sending = false;
      continue;
    }
    const ssize_t n = send(socket.fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      sending = false;
      continue;
    }
    const auto count = static_cast<size_t>(n);
    result.sent += count;
    if (head_sent < head.size()) {
      head_sent += count;
    } else if (piece_sent < piece_bytes) {
      piece_sent += count;
      offset = (offset + count) % piece.size();
    } else {
      tail_sent += count;
    }
  }
  result.reply = ParseReply(received);
  return result;
}

struct Case {
  std::string name;
  std::string head;
  std::string piece;
  uint64_t piece_bytes;
  std::string tail;
  int status;
};

// A head that looks like the CI server's: every signature field present, the signature made
// over a body other than the one that follows.
std::string SignedLookingHead(const Signer& signer, const std::string& framing) {
  std::string head = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing;
  for (const auto& [name, value] : signer.Headers("/ciconfig", "{}")) {
    head += name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

Flooded ExpectRefusedWithinMemory(Fixture& fixture, const Case& c) {
  SCOPED_TRACE(c.name);
  const ProcFigures idle = Figures(fixture.pid());
  ResetPeak(fixture.pid());
  const Flooded flooded = Flood(fixture.port(), c.head, c.piece, c.piece_bytes, c.tail);
  const ProcFigures after = Figures(fixture.pid());
  std::cout << c.name << ": sent " << flooded.sent / 1024 << " KiB; idle RSS " << idle.rss_kb
            << " kB, peak " << after.peak_kb << " kB\n";
  if (!flooded.reply) {
    ADD_FAILURE() << "no reply";
    return flooded;
  }
  EXPECT_EQ(flooded.reply->status, c.status) << flooded.reply->raw.substr(0, 200);
  EXPECT_EQ(flooded.reply->Header("Connection"), "close");
  EXPECT_TRUE(flooded.closed);
  EXPECT_LE(after.peak_kb, idle.rss_kb + kMemoryToleranceKb);
  // The service still answers.
  std::optional<HttpReply> reply = fixture.Post();
  EXPECT_TRUE(reply && reply->status == 200);
  return flooded;
}

TEST(Oversize, HeadsBeyondTheLimitAre431AndTheConnectionCloses) {
  Fixture fixture;
  const std::string kFields = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"one field of 2 MB", kFields + "X-Filler: ", std::string(65536, 'a'), 2 * kMiB, "\r\n\r\n",
       431},
      {"2 MB of short fields", kFields, "X-Filler: abcdef\r\n", 2 * kMiB, "\r\n", 431},
      {"request target of 2 MB", "POST /", std::string(65536, 'a'), 2 * kMiB,
       " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 431},
  };
  for (const Case& c : cases) ExpectRefusedWithinMemory(fixture, c);
}

TEST(Oversize, BodiesOf64MBAre401AfterAtMost16MiB) {
  Fixture fixture;
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  const Case cases[] = {
      {"Content-Length of 64 MiB",
       SignedLookingHead(fixture.signer(), "Content-Length: " + std::to_string(64 * kMiB) + "\r\n"),
       std::string(65536, 'x'), 64 * kMiB, "", 401},
      {"64 MiB in chunks", SignedLookingHead(fixture.signer(), "Transfer-Encoding: chunked\r\n"),
       chunk, 64 * kMiB / 0x10000 * chunk.size(), "0\r\n\r\n", 401},
  };
  // A declared length beyond the limit is refused from the head alone: the service answers
  // at once and stops reading, so the client gets its reply before it sent much.
  EXPECT_LT(ExpectRefusedWithinMemory(fixture, cases[0]).sent, 16 * kMiB);
  // Chunks are read up to the body limit; beyond it only the socket buffers of both ends took
  // bytes before the service answered.
  EXPECT_LT(ExpectRefusedWithinMemory(fixture, cases[1]).sent,
            16 * kMiB / 0x10000 * chunk.size() + 12 * kMiB);
}

TEST(Oversize, EndlessChunkLinesAndTrailersAreCut) {
  Fixture fixture;
  const std::string head = SignedLookingHead(fixture.signer(), "Transfer-Encoding: chunked\r\n");
  const Case cases[] = {
      {"chunk extension of 64 MiB", head + "1;ext=", std::string(65536, 'a'), 64 * kMiB,
       "\r\nx\r\n0\r\n\r\n", 400},
      {"trailer field of 64 MiB", head + "1\r\nx\r\n0\r\nX-Trailer: ", std::string(65536, 'a'),
       64 * kMiB, "\r\n\r\n", 400},
      {"64 MiB of short trailer fields", head + "1\r\nx\r\n0\r\n", "X-Trailer: abcdef\r\n",
       64 * kMiB, "\r\n", 400},
  };
  for (const Case& c : cases) ExpectRefusedWithinMemory(fixture, c);
}

TEST(Oversize, HeadsBuiltToInflateTheSignatureBaseAreRefusedCheaply) {
  Fixture fixture;
  // One 100 KB field covered 2,000 times, and a 100 KB target covered 2,000 times: a base of
  // some 200 MB each if it were built in full.
  const std::string big(100 * 1000, 'a');
  const std::string signature = "woodpecker-ci-extensions=:" + std::string(86, 'A') + "==:";
  const std::string digest = ContentDigestSha256("{}");
  auto head = [&](const std::string& target, const std::function<std::string(int)>& component) {
    std::string covered = "(\"@request-target\" \"content-digest\"";
    for (int i = 0; i < 2000; ++i) covered += " " + component(i);
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" +
           "Content-Digest: " + digest + "\r\nX-Big: " + big + "\r\n" +
           "Signature-Input: woodpecker-ci-extensions=" + covered +
           ");created=" + std::to_string(std::time(nullptr)) + "\r\nSignature: " + signature +
           "\r\nConnection: close\r\n\r\n{}";
  };
  const Case cases[] = {
      {"a field covered 2,000 times", head("/ciconfig", [](int) { return "\"x-big\""; }), "", 0, "",
       401},
      {"a long target covered 2,000 times",
       head("/ciconfig?q=" + big, [](int) { return "\"@request-target\""; }), "", 0, "", 401},
      {"a field covered under 2,000 names",
       head("/ciconfig", [](int i) { return "\"x-big\";name=\"n" + std::to_string(i) + "\""; }), "",
       0, "", 401},
  };
  for (const Case& c : cases) ExpectRefusedWithinMemory(fixture, c);
}

// A head carries at most 10,000 field lines. At the bound it is answered (401: the body is not
// the one signed); past it, in a head just under the size limit, the service refuses it as it
// refuses an oversized head, and its quarter of a million lines are never parsed into fields.
TEST(Oversize, HeadsOfMoreFieldLinesThanTheBoundAre431) {
  Fixture fixture;
  // Beside Host, Connection and the four fields of the signature.
  std::string at_bound;
  for (int i = 0; i < 10000 - 6; ++i) at_bound += "a:\r\n";
  std::string past_bound;
  while (past_bound.size() < 1000 * 1000) past_bound += "a:\r\n";
  const Case cases[] = {
      {"the bound's number of field lines",
       SignedLookingHead(fixture.signer(), at_bound + "Connection: close\r\n"), "", 0, "", 401},
      {"a quarter million field lines",
       SignedLookingHead(fixture.signer(), past_bound + "Connection: close\r\n"), "", 0, "", 431},
  };
  for (const Case& c : cases) ExpectRefusedWithinMemory(fixture, c);
}

}  // namespace
}  // namespace ciconfig::testing
