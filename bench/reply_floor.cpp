// The cost floor of one request on this machine: a stand-in for the service that does
// nothing but what every HTTP server must do for it, read the request and send a reply of
// the service's size over loopback, with one epoll loop per core and no verification, no
// logging and no lookup. Run by the load tool in place of the service:
//
//   load --binary build/bench/reply_floor [load options]
//
// Its CPU time per request is what the kernel and a minimal server cost; the service's own
// figure minus this one is what the service adds. It takes the service's command line,
// uses -H and -p, and answers every request with 200 and --reply-bytes bytes (default:
// the body size of the load tool's reply, 25,864 bytes). With --verify 1 (or
// REPLY_FLOOR_VERIFY=1 in the environment) it also checks one
// Ed25519 signature of a 300-byte message per request: the least that a server verifying
// each request can cost here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Connection {
  std::string in;
};

// Length of the first complete request in `in` (head and Content-Length body), or 0.
size_t CompleteRequest(const std::string& in) {
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  size_t body = 0;
  const size_t at = in.find("Content-Length: ");
  if (at != std::string::npos && at < head_end) body = std::strtoul(in.c_str() + at + 16, 0, 10);
  const size_t total = head_end + 4 + body;
  return in.size() >= total ? total : 0;
}

struct Signed {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  std::string message = std::string(300, 'm');
};

void Loop(int listener, const std::string& head, const std::string& body, const Signed* check) {
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, Connection> connections;
  std::vector<char> buf(64 * 1024);
  epoll_event events[128];
  for (;;) {
    const int n = epoll_wait(ep, events, 128, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        connections[c];
        continue;
      }
      Connection& conn = connections[fd];
      const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections.erase(fd);
        continue;
      }
      conn.in.append(buf.data(), static_cast<size_t>(got));
      while (const size_t used = CompleteRequest(conn.in)) {
        conn.in.erase(0, used);
        if (check &&
            crypto_sign_verify_detached(
                check->signature, reinterpret_cast<const unsigned char*>(check->message.data()),
                check->message.size(), check->public_key) != 0) {
          std::abort();
        }
        iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        // The load tool's replies fit the socket buffer; a short write ends the connection.
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(head.size() + body.size())) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          connections.erase(fd);
          break;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  size_t reply_bytes = 25864;
  bool verify = false;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-H") host = argv[i + 1];
    if (flag == "-p") port = std::atoi(argv[i + 1]);
    if (flag == "--reply-bytes") reply_bytes = std::strtoul(argv[i + 1], 0, 10);
    if (flag == "--verify") verify = std::string_view(argv[i + 1]) == "1";
  }
  // The load tool passes the service's command line only; the environment reaches through.
  if (const char* env = std::getenv("REPLY_FLOOR_VERIFY")) verify = std::string_view(env) == "1";
  if (sodium_init() < 0) return 1;
  Signed check;
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(check.public_key, secret_key);
  crypto_sign_detached(check.signature, nullptr,
                       reinterpret_cast<const unsigned char*>(check.message.data()),
                       check.message.size(), secret_key);
  const std::string body(reply_bytes, 'x');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Date: Wed, 16 Dec 2026 00:00:00 GMT\r\nX-Request-Id: "
      "01hzzzzzzzzzzzzzzzzzzzzzzz\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < loops; ++i) {
    // One listening socket per loop; the kernel spreads connections over them.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1024) != 0) {
      std::perror("listen");
      return 1;
    }
    threads.emplace_back(Loop, listener, head, body, verify ? &check : nullptr);
  }
  for (std::thread& t : threads) t.join();
}
