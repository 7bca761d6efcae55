#include "http/server.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; the frame
// is allocated and freed by the same awaitable_frame_base operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cilogger/logger.h"
#include "common/ascii.h"
#include "http/connection_table.h"
#include "http/head_meter.h"
#include "http/reply.h"
#include "http/request_budget.h"
#include "http/request_parser.h"
#include "http/target.h"
#include "http/timed_socket.h"

namespace ciconfig::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = TimedSocket;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// What a connection's read buffer holds while a request of the usual size is read; it grows
// only for a larger head, or a chunk line or trailer section that does not fit.
constexpr size_t kReadChunk = 16 * 1024;
// Room in a connection's read buffer beyond the head limit, so that an oversized head is
// reported as such (431) before the buffer itself runs full.
constexpr size_t kReadAhead = 64 * 1024;
// How long a closing connection keeps reading (and discarding) what the client still sends,
// so that the client receives the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How much of a request refused for the request budget is read (and dropped) while the reply is
// on its way: what a client has in flight when the reply arrives, not the whole request.
constexpr uint64_t kBusyDiscard = 256 * 1024;
// How much of what has arrived on a connection closed to make room is read (and dropped) so
// that it closes rather than resets.
constexpr size_t kEvictDiscard = 64 * 1024;
// How often, and how long at most, a new connection at the cap whose request arrived whole
// looks again for a connection to make room when none could.
constexpr auto kRoomRetry = std::chrono::milliseconds(10);
constexpr auto kRoomWait = std::chrono::seconds(1);
// A listening socket hands over a connection once its first bytes have arrived, or after about
// this many seconds: a client that connects and sends nothing holds no descriptor meanwhile,
// and the server sees at once what a new connection sent.
constexpr int kDeferAcceptSeconds = 1;
// Pauses between failed accepts, doubling from the first to the last.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

void ReportFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    cilogger::PlainLog(std::string("http: unexpected failure: ") + e.what());
  } catch (...) {
    cilogger::PlainLog("http: unexpected failure");
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" at its last colon. An IPv6 host must be in brackets, so a text such
// as "::1:5000" is refused rather than guessed at.
Result<HostPort> SplitHostPort(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return Error("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Error("missing port in address");
    }
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  if (address.find(':') != colon) return Error("too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

Result<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return Error("invalid port");
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid port");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return Error("invalid port");
  return static_cast<uint16_t>(port);
}

Error BodyTooLarge() { return Error(Error::Code::kBodyTooLarge, "http: request body too large"); }

// A request line whose version is well formed ("HTTP/" digit "." digit, at the end of a
// line that ends in CRLF) but neither 1.0 nor 1.1 asks for a version the server does not
// support: 505. Every other fault the parser reports as a bad version is a malformed
// request line, a line ending in a bare LF among them: 400.
int StatusForBadVersion(std::string_view start) {
  const size_t eol = start.find("\r\n");
  if (eol == std::string_view::npos || start.substr(0, eol).find('\n') != std::string_view::npos) {
    return 400;
  }
  const std::string_view line = start.substr(0, eol);
  constexpr std::string_view kPrefix = " HTTP/";
  if (line.size() < kPrefix.size() + 3) return 400;
  const std::string_view version = line.substr(line.size() - kPrefix.size() - 3);
  const bool well_formed = version.starts_with(kPrefix) && ascii::IsDigit(version[6]) &&
                           version[7] == '.' && ascii::IsDigit(version[8]);
  return well_formed ? 505 : 400;
}

// The status of the reply to a request whose head could not be read, or nullopt when the
// connection is simply closed (peer gone, time limit passed, server stopping). `start` holds
// the unread bytes of the request, its request line first.
std::optional<int> StatusForReadError(const beast::error_code& ec, std::string_view start) {
  // A head beyond the size limit, or with more field lines than the parser takes.
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return StatusForBadVersion(start);
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return std::nullopt;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == bhttp::error::short_read) {
    return std::nullopt;
  }
  return 400;
}

std::string_view Unread(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size());
}

// Gives back what a read buffer grew to beyond the usual read size, keeping its unread bytes:
// a connection keeps a large buffer only while the part of a request that needs it is read.
void TrimBuffer(beast::flat_buffer& buffer) {
  if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
}

// Frees a read buffer and its unread bytes.
void ReleaseBuffer(beast::flat_buffer& buffer) {
  buffer.clear();
  buffer.shrink_to_fit();
}

// What a readable socket held for a connection waiting for a request.
enum class Arrival { kBytes, kNothing, kClosed };

// Reads what has arrived on a readable socket into an empty buffer.
Arrival TakeArrived(tcp::socket& socket, beast::flat_buffer& buffer) {
  beast::error_code ec;
  const size_t n = socket.read_some(buffer.prepare(kReadChunk), ec);
  if (!ec) {
    buffer.commit(n);
    return Arrival::kBytes;
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) return Arrival::kClosed;
  // Readable, but nothing to read after all (urgent data, say): wait again without a buffer.
  ReleaseBuffer(buffer);
  return Arrival::kNothing;
}

}  // namespace

class Server::Impl {
 public:
  struct Loop;

  // A connection as the table sees it. Lives in its connection's task and is touched on
  // that connection's loop only.
  struct Connection : ConnectionTable::Entry {
    Connection(Loop& loop, Stream& stream) : loop(loop), stream(stream) {}
    ~Connection() { loop.connections.Busy(*this); }

    Loop& loop;
    Stream& stream;
    // Its reply waits for the client to take it.
    bool writing = false;
  };

  // One event loop with its thread's share of the connections. A connection stays on the loop
  // that accepted it, so its handlers never run in parallel without a strand, and loops share
  // no locks or wake-ups. The context is declared last so that it goes first: destroying it
  // destroys suspended connection tasks, which still take themselves off the table.
  struct Loop {
    explicit Loop(ConnectionTable::Part& connections) : connections(connections) {}
    ConnectionTable::Part& connections;
    asio::io_context context{1};
  };

  Impl(Handler handler, ServerSettings settings)
      : handler(std::move(handler)),
        settings(settings),
        counters(settings.counters ? settings.counters : std::make_shared<ServerCounters>()),
        request_budget(settings.request_budget_bytes),
        table(LoopCount(settings), settings.stalled_after) {
    for (size_t i = 0; i < LoopCount(settings); ++i) {
      loops.push_back(std::make_unique<Loop>(table.part(i)));
      // A loop without connections keeps running until the server stops it.
      keep_running.push_back(asio::make_work_guard(loops.back()->context));
      // A timer makes the loop open its descriptors (event queue, timer, wake-up) now rather
      // than with its first connection, so the service's descriptor count stays flat.
      asio::steady_timer opens_descriptors(loops.back()->context);
    }
  }

  static size_t LoopCount(const ServerSettings& settings) {
    return settings.threads > 0 ? settings.threads
                                : std::max(1u, std::thread::hardware_concurrency());
  }

  // The loop that the next accepted connection lives on.
  Loop& NextLoop() { return *loops[next_loop++ % loops.size()]; }

  void StopLoops() {
    for (auto& loop : loops) loop->context.stop();
  }

  ~Impl() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  // Counts a new connection in; false once the server is stopping.
  bool Register() {
    std::lock_guard lock(mu);
    if (stopping.load()) return false;
    counters->open.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void Unregister() {
    std::lock_guard lock(mu);
    if (counters->open.fetch_sub(1, std::memory_order_relaxed) == 1) drained.notify_all();
  }

  // Lists a connection as waiting for a request from `now`. False when the server is
  // stopping: the connection is to be closed instead. Without a lock: the connection lists
  // itself before it reads `stopping`, and Shutdown stores `stopping` before it asks each loop
  // to close its idle connections, so a connection going idle during a shutdown either sees
  // the shutdown or is closed by it.
  bool GoIdle(Connection& connection, Clock::time_point now) {
    connection.loop.connections.Idle(connection, now);
    if (!stopping.load()) return true;
    connection.loop.connections.Busy(connection);
    return false;
  }

  bool Stopping() const { return stopping.load(); }

  // The time a request's head is due in, from its start.
  std::chrono::milliseconds HeadTimeout() const {
    return std::min(settings.head_timeout, settings.read_timeout);
  }

  // An accepted connection's descriptor while it waits for room, with what it has sent;
  // closed unless taken.
  class WaitingConnection {
   public:
    WaitingConnection(int fd, beast::flat_buffer arrived, ConnectionTable::Arrived what,
                      Clock::time_point give_up)
        : fd_(fd), arrived_(std::move(arrived)), what_(what), give_up_(give_up) {}
    ~WaitingConnection() {
      if (fd_ >= 0) ::close(fd_);
    }
    WaitingConnection(const WaitingConnection&) = delete;
    WaitingConnection& operator=(const WaitingConnection&) = delete;
    int Take() { return std::exchange(fd_, -1); }
    beast::flat_buffer TakeArrived() { return std::move(arrived_); }
    // How much of its request arrived with it.
    ConnectionTable::Arrived what() const { return what_; }
    // Until when it waits for a connection to make room.
    Clock::time_point give_up() const { return give_up_; }

   private:
    int fd_;
    beast::flat_buffer arrived_;
    const ConnectionTable::Arrived what_;
    const Clock::time_point give_up_;
  };

  asio::awaitable<void> AcceptLoop();
  // Serves a new connection, making room for it at the cap.
  void Admit(Loop& home, tcp::socket socket);
  // Closes the connection that the table chooses to make room, then serves the new
  // connection; `attempts` more choices are made when the chosen loop has no such connection
  // any more.
  void MakeRoom(Loop& home, std::shared_ptr<WaitingConnection> waiting, size_t attempts);
  void StartSession(Loop& home, tcp::socket socket, beast::flat_buffer arrived);
  void RefuseConnection();
  // A connection's read buffer, empty; it takes memory once bytes are read into it.
  beast::flat_buffer NewReadBuffer() const;
  asio::awaitable<void> Session(std::shared_ptr<Stream> stream, Loop& loop,
                                beast::flat_buffer buffer);
  // Serves one request whose first bytes are in `buffer`; false when the connection is to
  // be closed.
  asio::awaitable<bool> ServeRequest(Connection& connection, beast::flat_buffer& buffer,
                                     Clock::time_point request_start);

  // The steps of ServeRequest, in order. Each step that can end the request says how.
  struct Exchange;
  struct Step;
  enum class ReadOutcome { kRead, kOverBudget, kFull, kFailed };
  // Reads what the socket has into the buffer, growing a full buffer first.
  asio::awaitable<ReadOutcome> ReadMore(Exchange& x);
  asio::awaitable<Step> ReadHead(Exchange& x);
  Step CheckHead(Exchange& x, Request& request) const;
  asio::awaitable<Step> ReadBody(Exchange& x, Request& request);
  std::optional<Response> Answer(Exchange& x, Request& request) const;
  Step CoverReply(Exchange& x, const Request& request, const Response& response) const;
  asio::awaitable<bool> WriteReply(Exchange& x, const Request& request, const Response& response);
  asio::awaitable<bool> Refuse(Exchange& x, const Step& step);

  const Handler handler;
  const ServerSettings settings;
  const std::shared_ptr<ServerCounters> counters;
  RequestBudget request_budget;
  // Declared before the loops, whose connections take themselves off it as they go.
  ConnectionTable table;
  std::mutex mu;
  std::condition_variable drained;     // when counters->open reaches 0
  std::atomic<bool> stopping{false};   // set under mu, read anywhere
  std::atomic<size_t> making_room{0};  // new connections waiting for one to close
  bool started = false;
  bool abandoned = false;  // Shutdown passed its deadline with requests running
  std::vector<std::thread> threads;
  size_t next_loop = 0;  // used by the accept loop only
  // Declared last so that they go first (see Loop).
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();  // of the listening socket and so of each connection
};

namespace {

// Keeps a connection counted in for as long as its task lives.
class Registration {
 public:
  explicit Registration(Server::Impl& impl) : impl_(impl) {}
  ~Registration() { impl_.Unregister(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Server::Impl& impl_;
};

// Stops sending, then reads and discards what the client still sends for a short while (and
// up to `discard` bytes), so that closing does not reset the connection before the client has
// read the reply. Meanwhile the connection is idle: one that needs its place may close it.
asio::awaitable<void> CloseGracefully(Server::Impl::Connection& connection,
                                      uint64_t discard = std::numeric_limits<uint64_t>::max()) {
  Stream& stream = connection.stream;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  connection.loop.connections.Idle(connection, Clock::now());
  beast::flat_buffer sink;
  for (uint64_t discarded = 0; discarded < discard;) {
    sink.clear();
    auto [ec, n] = co_await stream.async_read_some(sink.prepare(kReadChunk), kAwait);
    if (ec) break;
    discarded += n;
  }
  connection.loop.connections.Busy(connection);
  stream.close();
}

// Closes a connection that waits on its client, for a shutdown or to make room. What has
// arrived is read and dropped first, so that the connection closes rather than resets and a
// reply still on its way reaches the client; but a connection whose reply the client does not
// take is reset, which drops the reply instead of leaving it to the system to deliver.
void CloseWaiting(Server::Impl::Connection& connection) {
  tcp::socket& socket = connection.stream.socket();
  beast::error_code ec;
  if (connection.writing) {
    socket.set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    thread_local std::array<char, kReadChunk> sink;
    for (size_t discarded = 0; !ec && discarded < kEvictDiscard;) {
      const size_t n = socket.read_some(asio::buffer(sink), ec);
      discarded += n;
      if (n == 0) break;
    }
  }
  connection.stream.close();
}

// Feeds the bytes already in `buffer` to `parser`, up to the end of the head (`header_only`)
// or of the message, without waiting for the socket: a request that arrived whole is parsed
// without a round through the event loop. need_more when the buffer runs out first.
beast::error_code ParseBuffered(RequestParser& parser, beast::flat_buffer& buffer,
                                bool header_only) {
  beast::error_code ec;
  while (header_only ? !parser.is_header_done() : !parser.is_done()) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec) return ec;
  }
  return ec;
}

asio::awaitable<void> ReplyAndClose(Server::Impl::Connection& connection, const std::string& reply,
                                    Clock::time_point deadline,
                                    uint64_t discard = std::numeric_limits<uint64_t>::max()) {
  connection.stream.expires_at(deadline);
  auto [ec, n] = co_await asio::async_write(connection.stream, asio::buffer(reply), kAwait);
  if (!ec) co_await CloseGracefully(connection, discard);
}

}  // namespace

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstAcceptPause);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Loop& home = NextLoop();
    auto [ec, socket] = co_await acceptor->async_accept(home.context, kAwait);
    if (Stopping() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning on the error.
      cilogger::PlainLog("http: accept failed: " + ascii::LowerFirst(ec.message()) +
                         "; retrying in " + std::to_string(pause.count()) + "ms");
      timer.expires_after(pause);
      co_await timer.async_wait(kAwait);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    Admit(home, std::move(socket));
  }
}

void Server::Impl::Admit(Loop& home, tcp::socket socket) {
  const size_t cap = settings.max_connections;
  if (cap == 0 || counters->open.load(std::memory_order_relaxed) < cap) {
    StartSession(home, std::move(socket), NewReadBuffer());
    return;
  }
  // What the new connection has sent decides which connections it may take the place of. It
  // is read without waiting (the listening socket hands over a connection once its first
  // bytes are there), and goes to the connection's session.
  beast::error_code ec;
  socket.non_blocking(true, ec);
  beast::flat_buffer arrived = NewReadBuffer();
  if (TakeArrived(socket, arrived) == Arrival::kClosed) return;
  const FirstBytes first =
      WhatArrived(Unread(arrived), settings.max_header_bytes, settings.max_body_bytes);
  const ConnectionTable::Arrived what = first.answerable ? ConnectionTable::Arrived::kAWholeRequest
                                        : first.head     ? ConnectionTable::Arrived::kAHead
                                                         : ConnectionTable::Arrived::kPartOfAHead;
  // The connection that makes room is closed on its own loop; meanwhile the new one waits,
  // holding a descriptor beyond the cap, and only so many may wait at once. It waits as a
  // bare descriptor, tied to no loop, so that it is closed whichever loop goes first.
  auto waiting = std::make_shared<WaitingConnection>(
      socket.release(ec), std::move(arrived), what,
      Clock::now() + std::min<Clock::duration>(table.grace(), kRoomWait));
  // Half the room is kept for connections that can be answered at once, so that a crowd that
  // reconnects as fast as it is closed cannot fill it.
  const size_t room = what == ConnectionTable::Arrived::kAWholeRequest ? kConnectionsBeyondCap
                                                                       : kConnectionsBeyondCap / 2;
  if (ec || making_room.load() >= room) {
    RefuseConnection();
    return;
  }
  making_room.fetch_add(1);
  MakeRoom(home, std::move(waiting), loops.size());
}

void Server::Impl::MakeRoom(Loop& home, std::shared_ptr<WaitingConnection> waiting,
                            size_t attempts) {
  const std::optional<ConnectionTable::Choice> choice =
      attempts > 0 && !Stopping() ? table.ChooseRoom(waiting->what(), Clock::now()) : std::nullopt;
  if (!choice) {
    // Every connection may wait on the server just now (its handler runs, the next request it
    // sent at once is read): a new one whose request arrived whole waits a little for one to
    // wait on its client again, or to stall, rather than being refused for a moment's state.
    // It holds its place beyond the cap meanwhile, for a second or the grace at most. One that
    // has sent less is refused at once.
    if (waiting->what() == ConnectionTable::Arrived::kAWholeRequest && !Stopping() &&
        Clock::now() + kRoomRetry < waiting->give_up()) {
      auto timer = std::make_shared<asio::steady_timer>(home.context, kRoomRetry);
      timer->async_wait([this, &home, waiting, timer](const beast::error_code& ec) {
        if (ec) {
          making_room.fetch_sub(1);
          RefuseConnection();
          return;
        }
        MakeRoom(home, waiting, loops.size());
      });
      return;
    }
    making_room.fetch_sub(1);
    RefuseConnection();
    return;
  }
  Loop& room_loop = *loops[choice->part];
  asio::post(room_loop.context, [this, &home, &room_loop, waiting, attempts] {
    ConnectionTable::Room room;
    ConnectionTable::Entry* entry =
        Stopping()
            ? nullptr
            : room_loop.connections.TakeRoom(waiting->what(), Clock::now(), table.grace(), &room);
    if (!entry) {
      // What the table published has changed in the meantime; look again.
      MakeRoom(home, waiting, attempts - 1);
      return;
    }
    (room == ConnectionTable::Room::kIdle ? counters->evicted : counters->evicted_unfinished)
        .fetch_add(1, std::memory_order_relaxed);
    CloseWaiting(static_cast<Connection&>(*entry));
    making_room.fetch_sub(1);
    tcp::socket socket(home.context);
    beast::error_code ec;
    socket.assign(protocol, waiting->Take(), ec);
    if (!ec) StartSession(home, std::move(socket), waiting->TakeArrived());
  });
}

void Server::Impl::StartSession(Loop& home, tcp::socket socket, beast::flat_buffer arrived) {
  if (!Register()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto stream = std::make_shared<Stream>(std::move(socket));
  asio::co_spawn(home.context, Session(std::move(stream), home, std::move(arrived)), ReportFailure);
}

beast::flat_buffer Server::Impl::NewReadBuffer() const {
  // Bounded so that what the parser must hold whole besides the head, a chunk line or the
  // trailer section, cannot grow without limit: beyond the head limit the read fails.
  return beast::flat_buffer(settings.max_header_bytes + kReadAhead);
}

// Accepted, then closed at once (the caller closes it): the client learns that the server is
// full instead of waiting in the backlog for an answer that may never come.
void Server::Impl::RefuseConnection() { counters->refused.fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Stream> stream, Loop& loop,
                                            beast::flat_buffer buffer) {
  Registration registration(*this);
  Connection connection(loop, *stream);
  // Replies are written, and the first bytes of a request read, without waiting when the
  // socket is ready (TakeArrived, WriteReply).
  beast::error_code ignored;
  stream->socket().non_blocking(true, ignored);
  const Clock::time_point accepted = Clock::now();
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // A new connection's first request head is due within the head limit; later requests
      // may keep the client waiting for the idle limit.
      const Clock::time_point since = first ? accepted : Clock::now();
      stream->expires_at(first ? accepted + HeadTimeout() : since + settings.idle_timeout);
      // A connection waiting for a request holds no read buffer, only its socket: it waits
      // until the socket is readable and takes a buffer when the bytes are there.
      ReleaseBuffer(buffer);
      // A new connection's first bytes are mostly there already (the listening socket hands
      // it over once they arrive): they are read at once, and the connection is never listed
      // as idle, where a newcomer at the cap could close it before its request is read.
      Arrival arrival = first ? TakeArrived(stream->socket(), buffer) : Arrival::kNothing;
      if (arrival == Arrival::kClosed) co_return;
      while (arrival == Arrival::kNothing) {
        if (!GoIdle(connection, since)) {
          co_await CloseGracefully(connection);
          co_return;
        }
        auto [ec] = co_await stream->socket().async_wait(tcp::socket::wait_read, kAwait);
        loop.connections.Busy(connection);
        // Shutdown and a new connection at the cap close idle connections; bytes that arrived
        // just before are not a request taken in, and no reply could reach the client any
        // more.
        if (ec || !stream->socket().is_open()) co_return;
        arrival = TakeArrived(stream->socket(), buffer);
        if (arrival == Arrival::kClosed) co_return;
      }
    } else if (!first) {
      // Pipelined requests already buffered are served without waiting on the socket; give
      // the other connections of this loop their turn between them.
      TrimBuffer(buffer);
      co_await asio::post(stream->get_executor(), asio::use_awaitable);
    }
    const Clock::time_point request_start = first ? accepted : Clock::now();
    if (!co_await ServeRequest(connection, buffer, request_start)) co_return;
  }
}

// What the steps of one request share: the connection, its buffer, the parser of this
// request, what the request has reserved of the request budget, and its deadlines.
struct Server::Impl::Exchange {
  Exchange(Connection& connection, beast::flat_buffer& buffer, const ServerSettings& settings,
           RequestBudget& budget, ServerCounters& counters, Clock::time_point request_start)
      : connection(connection),
        stream(connection.stream),
        buffer(buffer),
        head_reservation(budget, settings.free_head_bytes, counters.head_bytes_reserved),
        body_reservation(budget, settings.free_body_bytes, counters.body_bytes_reserved),
        reply_reservation(budget, settings.free_reply_bytes, counters.reply_bytes_reserved),
        parser(settings.max_header_bytes, body_reservation),
        request_start(request_start) {}

  // What the head costs with the read buffer at `capacity`.
  uint64_t HeadCost(size_t capacity) const { return capacity + meter.ParsedCost(); }

  // The connection waits on its client in this exchange, for the rest of the head or for the
  // rest of the body or the taking of the reply, from now unless it already does.
  void WaitOnClient(bool in_head) {
    ConnectionTable::Part& part = connection.loop.connections;
    in_head ? part.InHead(connection, Clock::now()) : part.InBody(connection, Clock::now());
  }

  Connection& connection;
  Stream& stream;
  beast::flat_buffer& buffer;
  // The shares of the budget, held until the request is done with, however it ends: the
  // head's covers the read buffer and the parsed head, the body's the body, the reply's the
  // reply (and what its handler held to build it) until it has been sent.
  Reservation head_reservation;
  Reservation body_reservation;
  Reservation reply_reservation;
  HeadMeter meter;
  RequestParser parser;
  const Clock::time_point request_start;
  // Set once the head has been read: the reply is due within the write limit from then on.
  Clock::time_point write_deadline;
  int version = 0;
  bool expects_continue = false;
  // The request may be answered, but the connection closes after the reply.
  bool close_after = false;
};

// How a step ends: the request goes on, or the connection closes, after the server's own
// reply with `status` when there is one.
struct Server::Impl::Step {
  enum class Kind { kGoOn, kClose, kReply, kHeadBusy, kBodyBusy, kReplyBusy } kind = Kind::kGoOn;
  int status = 0;

  static Step GoOn() { return Step{}; }
  static Step Close() { return Step{Kind::kClose, 0}; }
  static Step Reply(int status) { return Step{Kind::kReply, status}; }
  // 503: the request budget cannot cover the head, the body or the reply now; the client may
  // try again shortly.
  static Step HeadBusy() { return Step{Kind::kHeadBusy, 503}; }
  static Step BodyBusy() { return Step{Kind::kBodyBusy, 503}; }
  static Step ReplyBusy() { return Step{Kind::kReplyBusy, 503}; }
  bool busy() const {
    return kind == Kind::kHeadBusy || kind == Kind::kBodyBusy || kind == Kind::kReplyBusy;
  }
  bool goes_on() const { return kind == Kind::kGoOn; }
};

asio::awaitable<bool> Server::Impl::ServeRequest(Connection& connection, beast::flat_buffer& buffer,
                                                 Clock::time_point request_start) {
  Exchange x(connection, buffer, settings, request_budget, *counters, request_start);
  Request request;
  Step step = co_await ReadHead(x);
  if (step.goes_on()) step = CheckHead(x, request);
  if (step.goes_on()) step = co_await ReadBody(x, request);
  // The request has arrived, or will not: the connection waits on the server now.
  connection.loop.connections.Busy(connection);
  if (!step.goes_on()) {
    request = Request();
    co_return co_await Refuse(x, step);
  }
  request.reply_reservation = &x.reply_reservation;
  std::optional<Response> response = Answer(x, request);
  if (!response) co_return false;
  // What the request held goes now; the reply's share holds while it is sent.
  std::string().swap(request.body);
  x.body_reservation.Release();
  step = CoverReply(x, request, *response);
  if (!step.goes_on()) {
    request = Request();
    response.reset();
    co_return co_await Refuse(x, step);
  }
  co_return co_await WriteReply(x, request, *response);
}

// A full buffer grows, at least doubling, up to its limit, and beyond what the head may hold
// for free only as far as the head's reservation covers it; the parser has not consumed what
// fills it (a head, a chunk line or a trailer section), so that is the head's.
asio::awaitable<Server::Impl::ReadOutcome> Server::Impl::ReadMore(Exchange& x) {
  beast::flat_buffer& buffer = x.buffer;
  if (buffer.size() == buffer.capacity()) {
    const size_t grown =
        std::min(buffer.max_size(), std::max(2 * buffer.size(), buffer.size() + kReadChunk));
    if (grown == buffer.size()) co_return ReadOutcome::kFull;
    if (!x.head_reservation.Cover(x.HeadCost(grown))) co_return ReadOutcome::kOverBudget;
    buffer.reserve(grown);
  }
  x.WaitOnClient(/*in_head=*/!x.parser.is_header_done());
  auto [ec, n] =
      co_await x.stream.async_read_some(buffer.prepare(buffer.capacity() - buffer.size()), kAwait);
  if (ec) co_return ReadOutcome::kFailed;
  buffer.commit(n);
  co_return ReadOutcome::kRead;
}

// The request line and the header fields, from the buffer or the socket, within the head
// limit that started with the request. What the head costs is reserved as its bytes arrive,
// before the parser builds the request line and fields from them.
asio::awaitable<Server::Impl::Step> Server::Impl::ReadHead(Exchange& x) {
  x.stream.expires_at(x.request_start + HeadTimeout());
  x.parser.eager(false);
  beast::error_code ec;
  for (;;) {
    x.meter.Scan(Unread(x.buffer));
    if (!x.head_reservation.Cover(x.HeadCost(x.buffer.capacity()))) co_return Step::HeadBusy();
    const size_t unread = x.buffer.size();
    ec = ParseBuffered(x.parser, x.buffer, /*header_only=*/true);
    x.meter.Consumed(unread - x.buffer.size());
    if (ec != bhttp::error::need_more) break;
    const ReadOutcome read = co_await ReadMore(x);
    if (read == ReadOutcome::kOverBudget) co_return Step::HeadBusy();
    // The parser reports a head beyond its limit before the buffer, which has room beyond
    // that limit, runs full.
    if (read != ReadOutcome::kRead) co_return Step::Close();
  }
  x.write_deadline = Clock::now() + settings.write_timeout;
  if (ec) {
    const std::optional<int> status = StatusForReadError(ec, Unread(x.buffer));
    co_return status ? Step::Reply(*status) : Step::Close();
  }
  // A buffer grown for a large head goes back now, not after the request.
  TrimBuffer(x.buffer);
  x.head_reservation.Lower(x.HeadCost(x.buffer.capacity()));
  co_return Step::GoOn();
}

// What the head says about the request: its target, Host, framing and expectation.
Server::Impl::Step Server::Impl::CheckHead(Exchange& x, Request& request) const {
  request.method = x.parser.method();
  request.target = x.parser.target();
  x.version = x.parser.http_version();
  Result<Target> target = ParseTarget(request.method, request.target);
  if (!target.ok()) return Step::Reply(400);
  request.raw_path = std::move(target.value().raw_path);
  request.path = std::move(target.value().path);
  request.raw_query = std::move(target.value().raw_query);
  request.has_query = target.value().has_query;
  const Fields& head = x.parser.headers();
  const size_t hosts = head.Count("Host");
  if (hosts > 1 || (hosts == 0 && x.version >= 11)) return Step::Reply(400);
  if (head.Has("Transfer-Encoding") && !x.parser.chunked()) return Step::Reply(400);
  const std::string expect = head.Get("Expect");
  x.expects_continue = HasToken(expect, "100-continue");
  if (!expect.empty() && !x.expects_continue) return Step::Reply(417);
  return Step::GoOn();
}

// The body and trailers, read completely before the handler runs, up to the body limit and
// no further: a longer body is left unread, the request goes on with `body_error` set and
// the connection closes after the reply. A body that the request budget cannot cover is not
// read either: the server answers 503 itself, before inviting the body with 100 Continue.
asio::awaitable<Server::Impl::Step> Server::Impl::ReadBody(Exchange& x, Request& request) {
  RequestParser& parser = x.parser;
  const boost::optional<uint64_t> length = parser.content_length();
  if (length && *length > settings.max_body_bytes) {
    request.body_error = BodyTooLarge();
    x.close_after = true;
  } else if (!parser.is_done()) {
    if (length && !x.body_reservation.Cover(*length)) co_return Step::BodyBusy();
    if (x.expects_continue && x.version >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      x.stream.expires_at(x.write_deadline);
      auto [ec, n] = co_await asio::async_write(x.stream, asio::buffer(kContinue), kAwait);
      if (ec) co_return Step::Close();
    }
    x.stream.expires_at(x.request_start + settings.read_timeout);
    parser.body_limit(settings.max_body_bytes);
    parser.eager(true);
    beast::error_code ec;
    for (;;) {
      ec = ParseBuffered(parser, x.buffer, /*header_only=*/false);
      if (ec != bhttp::error::need_more) break;
      const ReadOutcome read = co_await ReadMore(x);
      if (read == ReadOutcome::kOverBudget) co_return Step::HeadBusy();
      // A chunk line or a trailer section as large as the buffer may grow.
      if (read == ReadOutcome::kFull) co_return Step::Reply(400);
      if (read == ReadOutcome::kFailed) co_return Step::Close();
    }
    if (parser.over_budget()) {
      co_return Step::BodyBusy();
    } else if (ec == bhttp::error::body_limit) {
      request.body_error = BodyTooLarge();
      x.close_after = true;
    } else if (ec) {
      // A malformed body or trailer section, or one of more field lines than the parser takes.
      co_return Step::Reply(400);
    }
  }
  request.headers = std::move(parser.headers());
  request.trailers = std::move(parser.trailers());
  request.body = std::move(parser.body());
  co_return Step::GoOn();
}

// The handler's reply; nullopt when the handler failed and the connection is to be closed.
// "OPTIONS *" asks about the server itself; no handler has anything to add.
std::optional<Response> Server::Impl::Answer(Exchange& x, Request& request) const {
  if (request.method == "OPTIONS" && request.target == "*") return Response{};
  try {
    return handler(request);
  } catch (const std::exception& e) {
    beast::error_code ignored;
    cilogger::PlainLog("http: request from " +
                       x.stream.socket().remote_endpoint(ignored).address().to_string() +
                       " failed: " + e.what());
  } catch (...) {
    cilogger::PlainLog("http: request failed with an unknown error");
  }
  return std::nullopt;
}

// The reply's share of the request budget: what the handler reserved becomes what the built
// reply holds. A reply that the budget cannot cover is not sent: the server answers 503
// itself. The handler's own answer to a refusal is sent, and the connection closes after it.
Server::Impl::Step Server::Impl::CoverReply(Exchange& x, const Request& request,
                                            const Response& response) const {
  if (request.reply_refused) {
    counters->replies_refused.fetch_add(1, std::memory_order_relaxed);
    x.close_after = true;
  }
  const uint64_t holds = response.body.capacity();
  if (!x.reply_reservation.Cover(holds)) return Step::ReplyBusy();
  x.reply_reservation.Lower(holds);
  return Step::GoOn();
}

// Writes the reply; true when the connection stays open for the next request.
asio::awaitable<bool> Server::Impl::WriteReply(Exchange& x, const Request& request,
                                               const Response& response) {
  const bool keep_alive =
      x.parser.keep_alive() && !x.close_after && !RequestsClose(response) && !Stopping();
  const std::string head = SerializeHead(response, keep_alive, x.version);
  const std::string_view body = SentBody(response, request.method == "HEAD");
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> reply(std::array<asio::const_buffer, 2>{
      asio::buffer(head), asio::buffer(body.data(), body.size())});
  // A reply usually fits the socket's send buffer: it goes out at once, and only what does
  // not fit waits for the socket, under the write deadline.
  beast::error_code ec;
  reply.consume(x.stream.socket().write_some(reply, ec));
  if (ec && ec != asio::error::would_block) co_return false;
  if (beast::buffer_bytes(reply) > 0) {
    // The client takes the reply more slowly than it goes out: the connection waits on it.
    x.connection.writing = true;
    x.WaitOnClient(/*in_head=*/false);
    x.stream.expires_at(x.write_deadline);
    auto [write_ec, n] = co_await asio::async_write(x.stream, reply, kAwait);
    x.connection.writing = false;
    x.connection.loop.connections.Busy(x.connection);
    if (write_ec) co_return false;
  }
  x.reply_reservation.Release();
  if (!keep_alive) {
    co_await CloseGracefully(x.connection);
    co_return false;
  }
  co_return true;
}

// Ends a request that no handler sees: with the server's own reply when the step has one,
// then the connection closes.
asio::awaitable<bool> Server::Impl::Refuse(Exchange& x, const Step& step) {
  if (step.kind == Step::Kind::kReply) {
    co_await ReplyAndClose(x.connection, ServerErrorReply(step.status), x.write_deadline);
  } else if (step.busy()) {
    (step.kind == Step::Kind::kHeadBusy   ? counters->heads_refused
     : step.kind == Step::Kind::kBodyBusy ? counters->bodies_refused
                                          : counters->replies_refused)
        .fetch_add(1, std::memory_order_relaxed);
    // What was read of the request goes now, not after the reply.
    ReleaseBuffer(x.buffer);
    x.parser.headers() = Fields();
    x.parser.trailers() = Fields();
    std::string().swap(x.parser.body());
    x.head_reservation.Release();
    x.body_reservation.Release();
    x.reply_reservation.Release();
    Fields retry;
    retry.Set("Retry-After", "1");
    // The rest of the request is not read, not even to be dropped: the client may stop
    // sending once it sees the reply, or is reset soon after. A head refused before it was
    // read whole has no write deadline yet.
    if (x.write_deadline == Clock::time_point()) {
      x.write_deadline = Clock::now() + settings.write_timeout;
    }
    co_await ReplyAndClose(x.connection, ServerErrorReply(step.status, retry), x.write_deadline,
                           kBusyDiscard);
  }
  co_return false;
}

Server::Server(Handler handler, ServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(handler), settings)) {}

Server::~Server() {
  if (impl_->abandoned) {
    // Requests still running keep the internals alive through their threads; the last
    // thread to finish releases them.
    for (std::thread& t : impl_->threads) t.detach();
    return;
  }
  impl_->StopLoops();
  for (std::thread& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

Error Server::Listen(const std::string& host, int64_t port) {
  const std::string address = host + ":" + std::to_string(port);
  auto fail = [&](const std::string& why) { return Error("listen tcp " + address + ": " + why); };
  if (impl_->acceptor) return fail("already listening");
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return fail(split.error().message());
  Result<uint16_t> port_number = ParsePort(split.value().port);
  if (!port_number.ok()) return fail(port_number.error().message());
  const std::string& name = split.value().host;

  tcp::endpoint endpoint;
  beast::error_code ec;
  if (name.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port_number.value());
  } else if (const asio::ip::address ip = asio::ip::make_address(name, ec); !ec) {
    endpoint = tcp::endpoint(ip, port_number.value());
  } else {
    tcp::resolver resolver(impl_->loops.front()->context);
    const auto results = resolver.resolve(name, split.value().port, ec);
    if (ec || results.empty()) {
      return fail("lookup " + name + ": " + (ec ? ascii::LowerFirst(ec.message()) : "no address"));
    }
    endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
  }

  tcp::acceptor acceptor(impl_->loops.front()->context);
  acceptor.open(endpoint.protocol(), ec);
  if (ec && name.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), port_number.value());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ascii::LowerFirst(ec.message()));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ascii::LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ascii::LowerFirst(ec.message()));
  // A client speaks first in HTTP; without this only a connection's first request is slower
  // to be seen, so a failure is no reason not to listen.
  const int defer = kDeferAcceptSeconds;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  impl_->protocol = endpoint.protocol();
  impl_->acceptor.emplace(std::move(acceptor));
  return Error();
}

uint16_t Server::port() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

void Server::Start() {
  if (!impl_->acceptor || impl_->started) return;
  impl_->started = true;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->AcceptLoop(), ReportFailure);
  for (size_t i = 0; i < impl_->loops.size(); ++i) {
    impl_->threads.emplace_back([impl = impl_, loop = &impl_->loops[i]->context] {
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          cilogger::PlainLog(std::string("http: unexpected failure: ") + e.what());
        }
      }
    });
  }
}

std::function<bool(std::chrono::milliseconds)> Server::LoopCheck() const {
  // Holds the internals, so that a probe that outlives the server posts to stopped loops,
  // which simply never run its task.
  return [impl = impl_](std::chrono::milliseconds limit) {
    struct Tally {
      std::mutex mu;
      std::condition_variable done;
      size_t answered = 0;
    };
    auto tally = std::make_shared<Tally>();
    for (const auto& loop : impl->loops) {
      asio::post(loop->context, [tally] {
        std::lock_guard lock(tally->mu);
        ++tally->answered;
        tally->done.notify_all();
      });
    }
    std::unique_lock lock(tally->mu);
    return tally->done.wait_for(lock, limit, [&] { return tally->answered == impl->loops.size(); });
  };
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    impl->stopping.store(true);
  }
  if (impl->acceptor) {
    if (impl->started) {
      asio::post(impl->acceptor->get_executor(), [impl] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
      });
    } else {
      beast::error_code ignored;
      impl->acceptor->close(ignored);
    }
  }
  // Each loop closes the connections that wait for a request; requests in progress finish.
  for (const auto& loop : impl->loops) {
    asio::post(loop->context, [loop = loop.get()] {
      while (ConnectionTable::Entry* idle = loop->connections.TakeIdle()) {
        CloseWaiting(static_cast<Impl::Connection&>(*idle));
      }
    });
  }

  bool finished;
  {
    std::unique_lock lock(impl->mu);
    finished = impl->drained.wait_until(
        lock, until, [&] { return impl->counters->open.load(std::memory_order_relaxed) == 0; });
  }
  if (!finished) {
    impl->abandoned = true;
    return false;
  }
  impl->StopLoops();
  for (std::thread& t : impl->threads) {
    if (t.joinable()) t.join();
  }
  return true;
}

}  // namespace ciconfig::http
