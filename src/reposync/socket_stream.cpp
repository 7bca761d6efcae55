#include "reposync/socket_stream.h"

#include <fcntl.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

std::atomic<int64_t> connect_timeout_ms{30'000};
std::atomic<int64_t> idle_timeout_ms{120'000};

// libgit2 1.5's SSH transport hands the socket of its standard stream to libssh2 by reading
// the descriptor that follows the stream header, host and port; this layout keeps it there.
struct SocketStream {
  git_stream parent;
  char* host;
  char* port;
  int fd;
  // Set once libgit2 reads or writes through this stream, whose own limits then apply; a
  // connection never read through is SSH's, and the watchdog's to bound.
  std::atomic<bool> driven;
  // Set by the watchdog when it shut the connection down for silence.
  std::atomic<bool> silenced;
  std::chrono::steady_clock::time_point connected;
};

SocketStream* Self(git_stream* stream) { return reinterpret_cast<SocketStream*>(stream); }

// The connections the watchdog looks at: connected and not yet closed.
struct Watched {
  std::mutex mu;
  std::vector<SocketStream*> streams;  // guarded by mu
};

Watched& WatchedStreams() {
  static Watched* watched = new Watched();  // used until the process ends
  return *watched;
}

// How long no data has passed on `stream`'s connection either way.
std::chrono::milliseconds Quiet(const SocketStream& stream) {
  const auto since_connect = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stream.connected);
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(stream.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return since_connect;
  const auto last_data =
      std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
  return std::min(since_connect, last_data);
}

void Watch() {
  for (;;) {
    const auto idle = std::chrono::milliseconds(idle_timeout_ms.load());
    std::this_thread::sleep_for(
        std::clamp(idle / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
    Watched& watched = WatchedStreams();
    std::lock_guard lock(watched.mu);
    for (SocketStream* stream : watched.streams) {
      if (stream->driven || stream->silenced || Quiet(*stream) < idle) continue;
      // Wakes the library's wait on the socket; its next read finds the connection ended.
      shutdown(stream->fd, SHUT_RDWR);
      stream->silenced = true;
    }
  }
}

void StartWatching(SocketStream* stream) {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(Watch).detach(); });
  stream->connected = std::chrono::steady_clock::now();
  Watched& watched = WatchedStreams();
  std::lock_guard lock(watched.mu);
  watched.streams.push_back(stream);
}

// Takes `stream` off the watch; true when the watchdog had shut it down.
bool StopWatching(SocketStream* stream) {
  Watched& watched = WatchedStreams();
  std::lock_guard lock(watched.mu);
  std::erase(watched.streams, stream);
  return stream->silenced;
}

int Fail(const SocketStream* self, const char* what, const std::string& reason) {
  return RaiseGitError(GIT_ERROR_NET, Error(Error::Code::kPullUnreachable,
                                            std::string(what) + " " + self->host + ": " + reason));
}

void SetOptions(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  int idle = 30, interval = 10, count = 6;  // a vanished peer is noticed within 90 seconds
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  const int64_t idle_ms = idle_timeout_ms.load();
  timeval idle_limit{static_cast<time_t>(idle_ms / 1000),
                     static_cast<suseconds_t>(idle_ms % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle_limit, sizeof(idle_limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle_limit, sizeof(idle_limit));
}

// Connects `fd` within the connect time limit; 0 or an errno value.
int ConnectWithin(int fd, const addrinfo* address) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&waiting, 1, static_cast<int>(connect_timeout_ms.load()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        result = ETIMEDOUT;
      } else if (ready < 0) {
        result = errno;
      } else {
        socklen_t length = sizeof(result);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  return result;
}

int StreamConnect(git_stream* stream) {
  SocketStream* self = Self(stream);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (int rc = getaddrinfo(self->host, self->port, &hints, &addresses); rc != 0) {
    return Fail(self, "failed to resolve address for", gai_strerror(rc));
  }
  int error = ECONNREFUSED;
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = ConnectWithin(fd, a);
    if (error == 0) {
      SetOptions(fd);
      self->fd = fd;
      StartWatching(self);
      break;
    }
    close(fd);
  }
  freeaddrinfo(addresses);
  if (self->fd < 0) {
    return Fail(self, "failed to connect to",
                error == ETIMEDOUT ? "no answer within " + DescribeLimit(ConnectTimeout())
                                   : std::strerror(error));
  }
  return 0;
}

ssize_t StreamRead(git_stream* stream, void* data, size_t length) {
  SocketStream* self = Self(stream);
  self->driven = true;
  ssize_t n;
  do {
    n = recv(self->fd, data, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return Fail(self, "failed to read from",
                errno == EAGAIN || errno == EWOULDBLOCK
                    ? "no data within " + DescribeLimit(IdleTimeout())
                    : std::strerror(errno));
  }
  return n;
}

ssize_t StreamWrite(git_stream* stream, const char* data, size_t length, int) {
  SocketStream* self = Self(stream);
  self->driven = true;
  size_t written = 0;
  while (written < length) {
    ssize_t n = send(self->fd, data + written, length - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(self, "failed to write to",
                  errno == EAGAIN || errno == EWOULDBLOCK
                      ? "blocked for " + DescribeLimit(IdleTimeout())
                      : std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(written);
}

int StreamClose(git_stream* stream) {
  SocketStream* self = Self(stream);
  if (self->fd < 0) return 0;
  const bool silenced = StopWatching(self);
  close(self->fd);
  self->fd = -1;
  // The transport closes the connection after the failure the shutdown caused; its error
  // says what really happened.
  if (silenced) Fail(self, "failed to read from", "no data within " + DescribeLimit(IdleTimeout()));
  return 0;
}

void StreamFree(git_stream* stream) {
  SocketStream* self = Self(stream);
  StreamClose(stream);
  std::free(self->host);
  std::free(self->port);
  delete self;
}

int StreamNew(git_stream** out, const char* host, const char* port) {
  auto* self = new SocketStream{};
  self->parent.version = GIT_STREAM_VERSION;
  self->parent.connect = StreamConnect;
  self->parent.read = StreamRead;
  self->parent.write = StreamWrite;
  self->parent.close = StreamClose;
  self->parent.free = StreamFree;
  self->host = strdup(host);
  self->port = strdup(port);
  self->fd = -1;
  *out = &self->parent;
  return 0;
}

}  // namespace

void RegisterSocketStream() {
#if LIBGIT2_VER_MAJOR == 1 && LIBGIT2_VER_MINOR == 5
  static_assert(offsetof(SocketStream, fd) == sizeof(git_stream) + 2 * sizeof(char*));
  git_stream_registration registration{};
  registration.version = GIT_STREAM_VERSION;
  registration.init = StreamNew;
  git_stream_register(GIT_STREAM_STANDARD, &registration);
#endif
}

void SetSocketTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds idle) {
  connect_timeout_ms = connect.count();
  idle_timeout_ms = idle.count();
}

std::chrono::milliseconds ConnectTimeout() {
  return std::chrono::milliseconds(connect_timeout_ms.load());
}

std::chrono::milliseconds IdleTimeout() {
  return std::chrono::milliseconds(idle_timeout_ms.load());
}

std::string DescribeLimit(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                        : std::to_string(ms) + " milliseconds";
}

}  // namespace ciconfig::reposync
