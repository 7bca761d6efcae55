// Load tool: runs `ciconfig serve` on a generated workflow tree behind a local key endpoint,
// drives it with signed keep-alive requests (re-signed as time passes) from N connections, and
// reports requests per second, latency percentiles, the service's CPU time per request and
// its resident memory, next to one bare Ed25519 verification measured in the same run.
//
//   load [--connections N] [--seconds S] [--suffixes K] [--files F] [--file-bytes B]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "service_fixture.h"

using namespace ciconfig::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int connections = 32;
  int seconds = 10;
  int suffixes = 2000;
  int actions = 5;
  int files = 10;
  int file_bytes = 2048;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--connections") o.connections = value;
    if (flag == "--seconds") o.seconds = value;
    if (flag == "--suffixes") o.suffixes = value;
    if (flag == "--files") o.files = value;
    if (flag == "--file-bytes") o.file_bytes = value;
  }
  return o;
}

// CPU seconds (user + system) used so far by `pid`.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void GenerateTree(const std::string& root, const Options& o) {
  std::string content;
  content.reserve(o.file_bytes);
  content = "steps:\n  - name: step\n    image: alpine\n    commands:\n";
  while (int(content.size()) < o.file_bytes - 16) content += "      - echo work\n";
  content.resize(o.file_bytes - 1, '#');
  content += '\n';
  const char* actions[] = {"push", "tag", "pull_request", "cron", "manual"};
  char name[64];
  for (int s = 0; s < o.suffixes; ++s) {
    for (int a = 0; a < o.actions; ++a) {
      std::snprintf(name, sizeof name, "%s/workflows/s%04d/%s", root.c_str(), s, actions[a]);
      MakeDirs(name);
      for (int f = 0; f < o.files; ++f) {
        WriteFile(std::string(name) + "/w" + std::to_string(f) + ".yaml", content);
      }
    }
  }
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply with a Content-Length body; returns its status or -1.
int ReadReply(int fd, std::string& buf) {
  buf.clear();
  char chunk[65536];
  size_t head_end = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = buf.find("Content-Length: ");
        const size_t len = at == std::string::npos ? 0 : std::stoul(buf.substr(at + 16));
        need = head_end + 4 + len;
      }
    }
    if (head_end != std::string::npos && buf.size() >= need) return std::atoi(buf.c_str() + 9);
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (sodium_init() < 0) return 1;

  TempDir work;
  std::cerr << "generating " << o.suffixes * o.actions * o.files << " workflow files\n";
  GenerateTree(work / "remote", o);
  Shell("cd " + work.path() + "/remote && git init -q -b main && git add -A && "
        "git -c user.name=load -c user.email=load@localhost commit -qm tree",
        {}, std::chrono::minutes(10));

  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  Service service(work / "clone", work / "remote", key.url(), {});
  if (!service.WaitReady(std::chrono::minutes(5))) {
    std::cerr << "service did not start\n" << service.process().out();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_rss = RssKiB(service.process().pid());

  const std::string body = RequestBody("repo-s0042", "push");
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(o.connections);
  std::vector<std::thread> threads;
  const double cpu_before = CpuSeconds(service.process().pid());
  const auto started = Clock::now();
  for (int c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(service.port());
      std::string request;
      std::time_t signed_at = 0;
      std::string reply;
      while (!stop) {
        const std::time_t now = std::time(nullptr);
        if (now - signed_at >= 3) {
          request = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
          for (const auto& [k, v] : signer.Headers("/ciconfig", body, now)) {
            request += k + ": " + v + "\r\n";
          }
          request += "\r\n" + body;
          signed_at = now;
        }
        const auto t0 = Clock::now();
        if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 ||
            ReadReply(fd, reply) != 200) {
          ++failures;
          if (fd >= 0) close(fd);
          fd = Connect(service.port());
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      if (fd >= 0) close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = CpuSeconds(service.process().pid()) - cpu_before;
  const long busy_rss = RssKiB(service.process().pid());

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * double(all.size() - 1))]; };

  // One bare Ed25519 verification, in the same run.
  const std::string message(200, 'm');
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  const int rounds = 20000;
  const auto v0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), pk) != 0) {
      return 1;
    }
  }
  const double verify_us =
      std::chrono::duration<double, std::micro>(Clock::now() - v0).count() / rounds;
  const double cpu_us = all.empty() ? 0 : cpu * 1e6 / double(all.size());

  std::printf("connections            %d\n", o.connections);
  std::printf("requests               %zu in %.1f s (%ld failed)\n", all.size(), elapsed,
              failures.load());
  std::printf("requests per second    %.0f\n", double(all.size()) / elapsed);
  std::printf("latency p50/p99/p99.9  %.3f / %.3f / %.3f ms\n", pct(0.5), pct(0.99), pct(0.999));
  std::printf("service CPU/request    %.1f us\n", cpu_us);
  std::printf("bare Ed25519 verify    %.1f us\n", verify_us);
  std::printf("CPU/request : verify   %.2f\n", cpu_us / verify_us);
  std::printf("service RSS idle/busy  %ld / %ld KiB\n", idle_rss, busy_rss);
  return failures.load() == 0 ? 0 : 1;
}
