// Load tool: runs `ciconfig serve` on a generated workflow tree behind a local key endpoint,
// drives it with signed keep-alive requests from N connections, and reports requests per
// second, latency percentiles, the service's CPU time per request and its resident memory
// (anonymous and file-backed), next to one bare Ed25519 verification measured in the same run.
// The request is signed once and re-signed about once a second, shared by all connections,
// so that the cores go to the service rather than to the tool.
//
//   load [--connections N] [--client-threads T] [--batch-client 1] [--seconds S]
//        [--suffixes K] [--files F] [--file-bytes B] [--binary PATH] [--work-dir DIR]
//        [--received-items N] [--received-bytes B] [--repository-workflows MODE]
//        [--cpus LIST] [--client-cpus LIST] [--threads N] [--reply-bytes N] [--go-peer PATH]
//
// By default each connection has a thread of its own that blocks on its reply. With
// --client-threads T below N, T threads share the connections through epoll, as an
// event-driven HTTP client does; the tool then takes fewer context switches from the
// cores the service runs on.
// --batch-client 1 runs the client threads under SCHED_BATCH: their wake-ups no longer
// preempt the service on the shared cores, as those of a client on another host never do;
// they still get their fair share of the cores.
// --binary runs another build of the service (to compare two builds back to back);
// --work-dir keeps the generated tree in DIR and reuses it when it is already there.
// The request is shaped like the CI server's (its repository and pipeline records, about
// 1.5 KB, texts encoded as its JSON writer does). --received-items N puts N workflows of B
// bytes (--received-bytes, default 2048) into its configuration, as the CI server sends a
// repository's own; the first bears the name of a central workflow of the reply.
// --repository-workflows MODE starts the service in that mode (replace, fallback or merge).
// --cpus LIST runs the service on those CPUs only (taskset's list form, 0,2-3) and
// --client-cpus LIST the tool's own threads, so that neither takes the other's CPUs;
// --threads N starts the service with --threads N (its event loops) and --reply-bytes N passes
// --reply-bytes N on, for bench/reply_floor to answer with the service's reply size.
// --go-peer PATH drives a build of the Go reference peer (bench/peer-go of the shared
// harness) on the same tree, key and requests instead of the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "service_fixture.h"
#include "woodpecker_request.h"

using namespace ciconfig::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int connections = 32;
  int client_threads = 0;  // 0: one per connection
  bool batch_client = false;
  int seconds = 10;
  int suffixes = 2000;
  int actions = 5;
  int files = 10;
  int file_bytes = 2048;
  int received_items = 0;
  int received_bytes = 2048;
  std::string repository_workflows;  // the service's default when empty
  std::string binary = BinaryPath();
  std::string work_dir;
  std::string cpus;         // the service's; all when empty
  std::string client_cpus;  // the tool's; all when empty
  int threads = 0;          // passed on as --threads when set
  int reply_bytes = 0;      // passed on as --reply-bytes when set
  std::string go_peer;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--binary") o.binary = argv[i + 1];
    if (flag == "--work-dir") o.work_dir = argv[i + 1];
    if (flag == "--connections") o.connections = value;
    if (flag == "--client-threads") o.client_threads = value;
    if (flag == "--batch-client") o.batch_client = value != 0;
    if (flag == "--seconds") o.seconds = value;
    if (flag == "--suffixes") o.suffixes = value;
    if (flag == "--files") o.files = value;
    if (flag == "--file-bytes") o.file_bytes = value;
    if (flag == "--received-items") o.received_items = value;
    if (flag == "--received-bytes") o.received_bytes = value;
    if (flag == "--repository-workflows") o.repository_workflows = argv[i + 1];
    if (flag == "--cpus") o.cpus = argv[i + 1];
    if (flag == "--client-cpus") o.client_cpus = argv[i + 1];
    if (flag == "--threads") o.threads = value;
    if (flag == "--reply-bytes") o.reply_bytes = value;
    if (flag == "--go-peer") o.go_peer = argv[i + 1];
  }
  return o;
}

// Puts the calling thread under SCHED_BATCH, whose wake-ups do not preempt running threads.
void RunAsBatch() {
  const sched_param none{};
  if (sched_setscheduler(0, SCHED_BATCH, &none) != 0) std::perror("sched_setscheduler");
}

// CPU seconds (user + system) used so far by `pid`.
// CPU time of a process in seconds: in its own code and in the kernel on its behalf.
struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

CpuTime CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = double(sysconf(_SC_CLK_TCK));
  return CpuTime{double(utime) / tick, double(stime) / tick};
}

// Resident memory in KiB: the whole, and its anonymous and file-backed parts.
struct Rss {
  long total = -1;
  long anon = -1;
  long file = -1;
};

Rss ReadRss(pid_t pid) {
  Rss rss;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Rss:", 0) == 0) rss.total = std::atol(line.c_str() + 4);
    if (line.rfind("Anonymous:", 0) == 0) rss.anon = std::atol(line.c_str() + 10);
  }
  if (rss.total >= 0 && rss.anon >= 0) rss.file = rss.total - rss.anon;
  return rss;
}

// The signed request that every connection sends, replaced about once a second.
class SignedRequest {
 public:
  SignedRequest(const Signer& signer, std::string body) : signer_(signer), body_(std::move(body)) {
    Refresh();
  }
  // Re-signs when the signature is a second old; cheap otherwise.
  std::shared_ptr<const std::string> Get() {
    if (std::time(nullptr) != signed_at_.load(std::memory_order_relaxed)) Refresh();
    return current_.load(std::memory_order_acquire);
  }

 private:
  void Refresh() {
    std::lock_guard lock(mu_);
    const std::time_t now = std::time(nullptr);
    if (current_.load() && signed_at_.load() == now) return;
    std::string request = "POST /ciconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n";
    for (const auto& [k, v] : signer_.Headers("/ciconfig", body_, now)) {
      request += k + ": " + v + "\r\n";
    }
    request += "\r\n" + body_;
    current_.store(std::make_shared<const std::string>(std::move(request)),
                   std::memory_order_release);
    signed_at_.store(now, std::memory_order_relaxed);
  }

  const Signer& signer_;
  const std::string body_;
  std::mutex mu_;
  std::atomic<std::time_t> signed_at_{0};
  std::atomic<std::shared_ptr<const std::string>> current_;
};

// Puts the calling thread (and the threads it starts later) on the CPUs of `list`.
bool PinTo(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t at = 0; at < list.size();) {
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

// A workflow text of `bytes` bytes.
std::string WorkflowText(int bytes) {
  std::string content = "steps:\n  - name: step\n    image: alpine\n    commands:\n";
  while (int(content.size()) < bytes - 16) content += "      - echo work\n";
  content.resize(bytes - 1, '#');
  content += '\n';
  return content;
}

void GenerateTree(const std::string& root, const Options& o) {
  const std::string content = WorkflowText(o.file_bytes);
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

// A loopback connection that sends each request at once.
int Connect(int port) {
  const int fd = ConnectLoopback(port);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Status and body size of the reply at the start of `seen`, or 0 while it is incomplete.
int CompleteReply(std::string_view seen, size_t& body_size) {
  const size_t head_end = seen.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  const size_t at = seen.find("Content-Length: ");
  body_size = at == std::string::npos ? 0 : std::strtoul(seen.data() + at + 16, 0, 10);
  if (seen.size() < head_end + 4 + body_size) return 0;
  return std::atoi(seen.data() + 9);
}

// Reads one reply with a Content-Length body into `buf` (kept between calls, so it is
// allocated once); returns its status or -1, and the body's length in `body_size`.
int ReadReply(int fd, std::string& buf, size_t& body_size) {
  size_t filled = 0;
  for (;;) {
    if (const int status = CompleteReply(std::string_view(buf.data(), filled), body_size)) {
      return status;
    }
    if (buf.size() < filled + 65536) buf.resize(filled + 65536);
    const ssize_t n = recv(fd, buf.data() + filled, buf.size() - filled, 0);
    if (n <= 0) return -1;
    filled += static_cast<size_t>(n);
  }
}

// One client thread serving several connections through epoll: each connection sends a
// request, waits for the whole reply, and sends the next.
struct Exchange {
  int fd = -1;
  std::string buf;
  size_t filled = 0;
  Clock::time_point sent;
};

template <typename Send, typename Done>
void MultiplexedClient(int port, int connections, const std::atomic<bool>& stop, Send send,
                       Done done) {
  const int ep = epoll_create1(0);
  std::vector<Exchange> exchanges(connections);
  auto start = [&](size_t i) {
    Exchange& ex = exchanges[i];
    if (ex.fd < 0) {
      ex.fd = Connect(port);
      if (ex.fd < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, ex.fd, &ev);
    }
    ex.filled = 0;
    ex.sent = Clock::now();
    return send(ex.fd);
  };
  auto restart = [&](size_t i) {
    Exchange& ex = exchanges[i];
    epoll_ctl(ep, EPOLL_CTL_DEL, ex.fd, nullptr);
    close(ex.fd);
    ex.fd = -1;
    while (!stop && !start(i)) done(i, -1, 0, ex.sent);
  };
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (!start(i)) restart(i);
  }
  epoll_event events[64];
  while (!stop) {
    const int n = epoll_wait(ep, events, 64, 100);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      Exchange& ex = exchanges[i];
      if (ex.buf.size() < ex.filled + 65536) ex.buf.resize(ex.filled + 65536);
      const ssize_t got = recv(ex.fd, ex.buf.data() + ex.filled, ex.buf.size() - ex.filled, 0);
      if (got <= 0) {
        done(i, -1, 0, ex.sent);
        restart(i);
        continue;
      }
      ex.filled += static_cast<size_t>(got);
      size_t body_size = 0;
      const int status = CompleteReply(std::string_view(ex.buf.data(), ex.filled), body_size);
      if (status == 0) continue;
      done(i, status, body_size, ex.sent);
      if (!stop && !start(i)) restart(i);
    }
  }
  for (Exchange& ex : exchanges) {
    if (ex.fd >= 0) close(ex.fd);
  }
  close(ep);
}

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The CPU time of one bare Ed25519 verification of a 200-byte message (the size of a
// signature base), measured as CPU time like the service's, so that time the thread spends
// preempted by other processes does not count; -1 if the signature does not verify.
double BareVerifyMicros() {
  const std::string message(200, 'm');
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  const int rounds = 20000;
  const double start = ThreadCpuMicros();
  for (int i = 0; i < rounds; ++i) {
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), pk) != 0) {
      return -1;
    }
  }
  return (ThreadCpuMicros() - start) / rounds;
}

// `ciconfig serve` of `binary` on a free loopback port, or the Go peer serving the tree of
// `remote` with the key in `key_file`.
std::unique_ptr<Process> StartService(const Options& o, const std::string& data_dir,
                                      const std::string& remote, const std::string& key_url,
                                      const std::string& key_file, int port) {
  std::vector<std::string> argv;
  if (!o.cpus.empty()) argv = {"taskset", "-c", o.cpus};
  if (!o.go_peer.empty()) {
    argv.insert(argv.end(), {o.go_peer, "-addr", "127.0.0.1:" + std::to_string(port), "-dir",
                             remote, "-pubkey", key_file});
    return std::make_unique<Process>(argv);
  }
  argv.insert(argv.end(),
              {o.binary, "serve", "--data-dir", data_dir, "--repository", remote,
               "--woodpecker-url", key_url, "-H", "127.0.0.1", "-p", std::to_string(port)});
  if (!o.repository_workflows.empty()) {
    argv.insert(argv.end(), {"--repository-workflows", o.repository_workflows});
  }
  if (o.threads > 0) argv.insert(argv.end(), {"--threads", std::to_string(o.threads)});
  if (o.reply_bytes > 0) argv.insert(argv.end(), {"--reply-bytes", std::to_string(o.reply_bytes)});
  return std::make_unique<Process>(argv);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (sodium_init() < 0) return 1;

  TempDir temp;
  const std::string work = o.work_dir.empty() ? temp.path() : o.work_dir;
  if (!std::filesystem::exists(work + "/remote/.git")) {
    std::cerr << "generating " << o.suffixes * o.actions * o.files << " workflow files\n";
    std::filesystem::remove_all(work + "/remote");
    std::filesystem::remove_all(work + "/clone");
    GenerateTree(work + "/remote", o);
    Shell("cd " + work +
              "/remote && git init -q -b main && git add -A && "
              "git -c user.name=load -c user.email=load@localhost commit -qm tree",
          {}, std::chrono::minutes(10));
  }

  Signer signer;
  KeyEndpoint key(signer.PublicKeyPem());
  WriteFile(temp / "key.pem", signer.PublicKeyPem());
  const int port = FreePort();
  std::unique_ptr<Process> service =
      StartService(o, work + "/clone", work + "/remote", key.url(), temp / "key.pem", port);
  if (!o.client_cpus.empty() && !PinTo(o.client_cpus)) {
    std::perror("sched_setaffinity");
    return 1;
  }
  const auto ready_by = Clock::now() + std::chrono::minutes(5);
  while (service->running() && !WaitForPort(port, std::chrono::milliseconds(100)) &&
         Clock::now() < ready_by) {
  }
  if (!service->running() || !WaitForPort(port, std::chrono::milliseconds(100))) {
    std::cerr << "service did not start\n" << service->out();
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Rss idle_rss = ReadRss(service->pid());

  const std::string request_body = ciconfig::bench::WoodpeckerBody(
      "acme", "repo-s0042", "push",
      ciconfig::bench::RepositoryItems(o.received_items, o.received_bytes, "w0.yaml"));
  SignedRequest signed_request(signer, request_body);
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  // Every reply must carry the same body as the first one: a service that answers quickly
  // with the wrong workflows does not count.
  std::atomic<size_t> expected_body{0};
  std::vector<std::vector<double>> latencies(o.connections);
  std::vector<std::thread> threads;
  const double verify_before_us = BareVerifyMicros();
  if (verify_before_us < 0) return 1;

  // Sends the current signed request on `fd`; false when it could not be sent whole.
  auto send_request = [&](int fd) {
    const std::shared_ptr<const std::string> request = signed_request.Get();
    return send(fd, request->data(), request->size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request->size());
  };
  // Counts the reply that connection `c` received to the request it sent at `sent`.
  auto record = [&](int c, int status, size_t body_size, Clock::time_point sent) {
    if (status != 200) {
      ++failures;
      return;
    }
    size_t expected = 0;
    if (!expected_body.compare_exchange_strong(expected, body_size) && expected != body_size) {
      ++failures;
      return;
    }
    latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  };

  // One request before the measurement: work done once per cache scan (preparing replies)
  // is not a cost per request.
  {
    const int fd = Connect(port);
    std::string reply;
    size_t body_size = 0;
    if (fd < 0 || !send_request(fd) || ReadReply(fd, reply, body_size) != 200) {
      std::cerr << "warm-up request failed\n";
      return 1;
    }
    close(fd);
  }
  const CpuTime cpu_before = CpuSeconds(service->pid());
  const auto started = Clock::now();
  const int client_threads =
      o.client_threads > 0 && o.client_threads < o.connections ? o.client_threads : 0;
  for (int t = 0; t < client_threads; ++t) {
    const int first = o.connections * t / client_threads;
    const int count = o.connections * (t + 1) / client_threads - first;
    threads.emplace_back([&, first, count] {
      if (o.batch_client) RunAsBatch();
      MultiplexedClient(port, count, stop, send_request,
                        [&](size_t i, int status, size_t body_size, Clock::time_point sent) {
                          record(first + static_cast<int>(i), status, body_size, sent);
                        });
    });
  }
  for (int c = 0; client_threads == 0 && c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      if (o.batch_client) RunAsBatch();
      int fd = Connect(port);
      std::string reply;
      size_t body_size = 0;
      while (!stop) {
        const auto sent = Clock::now();
        const int status = fd >= 0 && send_request(fd) ? ReadReply(fd, reply, body_size) : -1;
        record(c, status, body_size, sent);
        if (status != 200) {
          if (fd >= 0) close(fd);
          fd = Connect(port);
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const CpuTime cpu_after = CpuSeconds(service->pid());
  const double cpu = cpu_after.total() - cpu_before.total();
  const Rss busy_rss = ReadRss(service->pid());

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[size_t(p * double(all.size() - 1))]; };

  const double verify_after_us = BareVerifyMicros();
  if (verify_after_us < 0) return 1;
  const double verify_us = (verify_before_us + verify_after_us) / 2;
  const double cpu_us = all.empty() ? 0 : cpu * 1e6 / double(all.size());
  const double user_us =
      all.empty() ? 0 : (cpu_after.user - cpu_before.user) * 1e6 / double(all.size());

  std::printf("connections            %d (%s%s)\n", o.connections,
              client_threads == 0
                  ? "a client thread each"
                  : (std::to_string(client_threads) + " client threads with epoll").c_str(),
              o.batch_client ? ", SCHED_BATCH" : "");
  std::printf("requests               %zu in %.1f s (%ld failed)\n", all.size(), elapsed,
              failures.load());
  std::printf("requests per second    %.0f\n", double(all.size()) / elapsed);
  std::printf("target                 %s on CPUs %s%s\n",
              o.go_peer.empty() ? o.binary.c_str() : o.go_peer.c_str(),
              o.cpus.empty() ? "all" : o.cpus.c_str(),
              o.threads > 0 ? (", --threads " + std::to_string(o.threads)).c_str() : "");
  std::printf("client CPUs            %s\n", o.client_cpus.empty() ? "all" : o.client_cpus.c_str());
  std::printf("request body           %zu bytes (%d received items of %d bytes, mode %s)\n",
              request_body.size(), o.received_items, o.received_bytes,
              o.repository_workflows.empty() ? "default" : o.repository_workflows.c_str());
  std::printf("reply body             %zu bytes\n", expected_body.load());
  std::printf("latency p50/p99/p99.9  %.3f / %.3f / %.3f ms\n", pct(0.5), pct(0.99), pct(0.999));
  std::printf("service CPU/request    %.1f us (user %.1f, system %.1f)\n", cpu_us, user_us,
              cpu_us - user_us);
  std::printf("bare Ed25519 verify    %.1f us (CPU time; %.1f before, %.1f after the load)\n",
              verify_us, verify_before_us, verify_after_us);
  std::printf("CPU/request : verify   %.2f\n", cpu_us / verify_us);
  std::printf("service RSS idle       %ld KiB (anon %ld, file %ld)\n", idle_rss.total,
              idle_rss.anon, idle_rss.file);
  std::printf("service RSS after load %ld KiB (anon %ld, file %ld)\n", busy_rss.total,
              busy_rss.anon, busy_rss.file);
  const long text_kib = long(o.suffixes) * o.actions * o.files * o.file_bytes / 1024;
  std::printf("idle RSS beyond text   %ld KiB (workflow text %ld KiB)\n", idle_rss.total - text_kib,
              text_kib);
  return failures.load() == 0 ? 0 : 1;
}
