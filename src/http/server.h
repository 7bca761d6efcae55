// The plain HTTP/1.1 server: accepts connections, reads each request completely (head, body,
// trailers) within time and size limits, hands it to one synchronous handler and writes the
// reply the handler returns. One event loop per thread; each connection is one coroutine on one
// loop, so the requests of a connection run in order and those of different connections in
// parallel. The server holds at most a set number of connections and of request and reply
// bytes: at the connection cap a connection that waits on its client makes room for a new one
// (connection_table.h), and a head, a body or a reply that the request budget cannot cover is
// refused with 503. A connection waiting for a request holds no read buffer.
// Owned by one thread: Listen, Start, Shutdown and the destructor are called from it, in
// that order. The handler is called on the pool's threads, many at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/message.h"

namespace ciconfig::http {

// Connections and request bytes of one server, for the service's metrics. Written by the
// server's threads, read by any thread; relaxed atomics.
struct ServerCounters {
  std::atomic<uint64_t> open{0};  // connections open now
  // Closed at once: the cap was reached and no connection could make room.
  std::atomic<uint64_t> refused{0};
  // Closed to make room for a new one: connections that were idle, and connections in the
  // middle of a request or a reply that their clients were slow to send or to take.
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> evicted_unfinished{0};
  // Of the request budget, now: what heads (with the read buffers that hold them), bodies and
  // replies (with what their handlers hold to build them) have reserved.
  std::atomic<uint64_t> head_bytes_reserved{0};
  std::atomic<uint64_t> body_bytes_reserved{0};
  std::atomic<uint64_t> reply_bytes_reserved{0};
  // Requests answered 503 because the budget could not cover their heads, their bodies, or
  // their replies.
  std::atomic<uint64_t> heads_refused{0};
  std::atomic<uint64_t> bodies_refused{0};
  std::atomic<uint64_t> replies_refused{0};
};

// How many connections a server may hold open beyond its cap for a moment: new ones that wait
// for a connection to close on another event loop to make room for them. Each holds one
// descriptor.
inline constexpr size_t kConnectionsBeyondCap = 16;

struct ServerSettings {
  // From the first byte of a request to the end of its body, head included. On a new
  // connection it counts from the accept.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(15);
  // From the first byte of a request to the end of its head, counted as the read limit is;
  // no longer than the read limit.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(15);
  // From the end of the request head to the end of the reply.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(15);
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Request line and header fields together; a larger head is answered 431. A chunk line
  // or a trailer section larger than this is answered 400.
  uint32_t max_header_bytes = 1048576 + 4096;
  // A body beyond this is not read: the request is handled with `body_error` set and the
  // connection closes after the reply.
  uint64_t max_body_bytes = 16 << 20;
  // Threads serving connections, each with its own event loop; 0 means one per core.
  unsigned threads = 0;
  // Connections open at once; 0 for no cap. At the cap, a new connection closes a connection
  // that waits on its client, as connection_table.h tells which; when none may make room, the
  // new connection is closed at once. Accepting never stops, so no client waits unanswered in
  // the backlog.
  size_t max_connections = 0;
  // How long a connection may wait on its client for the rest of a head, of a body, or for a
  // reply to be taken, before any new connection at the cap may take its place (one that has
  // sent more may take it sooner: connection_table.h). Clients send a request, and take a
  // reply, within a few round trips unless they are stalled; below the cap nothing is closed
  // before its time limit.
  std::chrono::milliseconds stalled_after = std::chrono::seconds(1);
  // What a request's head may cost without drawing on the request budget: the connection's
  // read buffer, and the request line and fields once parsed (see HeadMeter). Far above any
  // real head, which is a few KB.
  uint64_t free_head_bytes = 64 << 10;
  // A request body up to this size is always read.
  uint64_t free_body_bytes = 64 << 10;
  // A reply up to this size, with what its handler holds to build it, is always sent.
  uint64_t free_reply_bytes = 64 << 10;
  // Heads, bodies and replies beyond their free sizes together hold at most this much; one
  // that does not fit is answered 503 with Retry-After, and the connection closes (without
  // reading the rest of a request). A head is reserved as its bytes arrive, before the buffer
  // grows and before it is parsed; a body from its declared length before it is read, or as
  // chunks arrive; a reply by its handler before it is built (Request::ReserveReply), and by
  // the server once it is, for as long as it is being sent.
  uint64_t request_budget_bytes = 64 << 20;
  // Counted into when set; the server keeps counters of its own otherwise.
  std::shared_ptr<ServerCounters> counters;
};

class Server {
 public:
  explicit Server(Handler handler, ServerSettings settings = {});
  // Stops the threads. If Shutdown reported that requests were still running, the server's
  // internals are left to those requests and the threads are detached; the process is
  // expected to end soon after.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `host`:`port`. `host` is an IPv4 address, an IPv6 address in
  // brackets ("[::1]"), a host name (resolved; its first IPv4 address preferred) or empty
  // for every interface; port 0 picks a free port. The error text names the address and the
  // cause (an address that does not parse, such as "::1:5000"; address in use; permission
  // denied). The socket hands a new connection over once its first bytes have arrived, or
  // after about a second.
  Error Listen(const std::string& host, int64_t port);
  // The port listened on, once Listen has succeeded.
  uint16_t port() const;
  // Starts the accept loop and the threads; returns at once. Needs a successful Listen.
  void Start();
  // Stops accepting, closes idle connections, lets requests in progress finish and closes
  // their connections after the reply. Returns true when every connection was closed within
  // `deadline`, false when it passed first.
  bool Shutdown(std::chrono::milliseconds deadline);

  // A check of this server's event loops for a health probe, callable from any thread for as
  // long as the process lives, even after the server is gone: true when every loop has run a
  // task posted to it within the given time, false when one has not (it is stuck, or the
  // server has stopped).
  std::function<bool(std::chrono::milliseconds)> LoopCheck() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ciconfig::http
