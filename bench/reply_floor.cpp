// The cost floor of one request on this machine: a stand-in for the service that does
// nothing but what every HTTP server must do for it, read the request and send a reply of
// the service's size over loopback, with one epoll loop per CPU it may use (as the service
// counts them) and no logging and no lookup. Run by the load tool in place of the service,
// which then sends it the same requests:
//
//   load --binary build/bench/reply_floor [load options]
//
// Its CPU time per request is what the kernel and a minimal server cost; the service's own
// figure minus this one is what the service adds. It takes the service's command line and
// uses these options of it, ignoring the others:
//   -H HOST, -p PORT    where it listens (127.0.0.1, a free port)
//   --reply-bytes N     every request is answered 200 with N bytes (default: the body size of
//                       the load tool's reply with its default tree, 25,864 bytes)
//   --verify 1          per request, also what checking the request's signature must do at
//                       the least: the body's SHA-256 compared with its Content-Digest
//                       (answered 400 when it differs) and one Ed25519 verification of a
//                       300-byte message (the size of a signature base); REPLY_FLOOR_VERIFY=1
//                       in the environment does the same
//   --log-bytes N       per request, also one write of N bytes to standard output, as a server
//                       must that writes a record of each request there; REPLY_FLOOR_LOG_BYTES=N
//                       in the environment does the same
//   --threads N         N event loops (default: one per CPU the process may use)
//   --cpus LIST         runs on these CPUs only (taskset's list form: 0,2-3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/cpus.h"

namespace {

struct Connection {
  std::string in;
};

// The value of the field `name` (lower case) in `head`, or empty.
std::string_view Field(std::string_view head, std::string_view name) {
  for (size_t line = head.find("\r\n"); line != std::string_view::npos && line < head.size();) {
    const size_t start = line + 2;
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view field = head.substr(start, end - start);
    if (field.size() > name.size() && field[name.size()] == ':' &&
        ciconfig::ascii::EqualFold(field.substr(0, name.size()), name)) {
      std::string_view value = field.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    line = end;
  }
  return {};
}

struct Request {
  size_t length = 0;  // head and body; 0 while incomplete
  std::string_view head;
  std::string_view body;
};

// The first complete request in `in` (head and Content-Length body).
Request CompleteRequest(std::string_view in) {
  const size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  const std::string_view head = in.substr(0, head_end);
  const size_t body = std::strtoul(std::string(Field(head, "content-length")).c_str(), 0, 10);
  const size_t total = head_end + 4 + body;
  if (in.size() < total) return {};
  return Request{total, head, in.substr(head_end + 4, body)};
}

// Whether the body's digest is the one its Content-Digest names ("sha-256=:...:" or
// "sha-512=:...:"), as a verifying server computes it.
bool DigestMatches(const Request& request) {
  const std::string_view field = Field(request.head, "content-digest");
  const bool sha512 = field.starts_with("sha-512=:");
  unsigned char digest[SHA512_DIGEST_LENGTH];
  const auto* body = reinterpret_cast<const unsigned char*>(request.body.data());
  const size_t length = sha512 ? SHA512_DIGEST_LENGTH : SHA256_DIGEST_LENGTH;
  if (sha512) {
    SHA512(body, request.body.size(), digest);
  } else {
    SHA256(body, request.body.size(), digest);
  }
  unsigned char encoded[4 * SHA512_DIGEST_LENGTH / 3 + 4];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  const std::string_view want(reinterpret_cast<const char*>(encoded),
                              static_cast<size_t>(encoded_length));
  return field.size() == 9 + want.size() + 1 && field.substr(9, want.size()) == want;
}

bool SetCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, end - at);
    const size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
    at = end + 1;
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Signed {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  std::string message = std::string(300, 'm');
};

void Loop(int listener, const std::string& head, const std::string& body, const Signed* check,
          const std::string& record) {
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
      for (Request request; (request = CompleteRequest(conn.in)).length > 0;) {
        bool refused = false;
        if (check) {
          refused = !DigestMatches(request);
          if (crypto_sign_verify_detached(
                  check->signature, reinterpret_cast<const unsigned char*>(check->message.data()),
                  check->message.size(), check->public_key) != 0) {
            std::abort();
          }
        }
        conn.in.erase(0, request.length);
        if (!record.empty() && write(STDOUT_FILENO, record.data(), record.size()) < 0) {
          std::abort();
        }
        static const std::string kRefused = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
        if (refused) parts[0] = {const_cast<char*>(kRefused.data()), kRefused.size()};
        if (refused) parts[1] = {nullptr, 0};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        // The load tool's replies fit the socket buffer; a short write ends the connection.
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(parts[0].iov_len + parts[1].iov_len)) {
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
  size_t log_bytes = 0;
  unsigned loop_count = 0;
  std::string cpus;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-H") host = argv[i + 1];
    if (flag == "-p") port = std::atoi(argv[i + 1]);
    if (flag == "--reply-bytes") reply_bytes = std::strtoul(argv[i + 1], 0, 10);
    if (flag == "--verify") verify = std::string_view(argv[i + 1]) == "1";
    if (flag == "--log-bytes") log_bytes = std::strtoul(argv[i + 1], 0, 10);
    if (flag == "--threads") loop_count = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--cpus") cpus = argv[i + 1];
  }
  if (!cpus.empty() && !SetCpus(cpus)) {
    std::perror("sched_setaffinity");
    return 1;
  }
  // The load tool passes the service's command line only; the environment reaches through.
  if (const char* env = std::getenv("REPLY_FLOOR_VERIFY")) verify = std::string_view(env) == "1";
  if (const char* env = std::getenv("REPLY_FLOOR_LOG_BYTES")) log_bytes = std::strtoul(env, 0, 10);
  // A request's records, in lines of up to 80 bytes.
  std::string record;
  while (record.size() < log_bytes) {
    record.append(std::min<size_t>(80, log_bytes - record.size()) - 1, 'r');
    record += '\n';
  }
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
  const unsigned loops = loop_count > 0 ? loop_count : ciconfig::UsableCpus().cpus;
  std::fprintf(stderr, "reply_floor: %u event loops, %zu-byte replies%s%s\n", loops, reply_bytes,
               verify ? ", digest and signature checked" : "",
               log_bytes > 0 ? (", " + std::to_string(log_bytes) + " bytes logged").c_str() : "");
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
    threads.emplace_back(Loop, listener, head, body, verify ? &check : nullptr, record);
  }
  for (std::thread& t : threads) t.join();
}
