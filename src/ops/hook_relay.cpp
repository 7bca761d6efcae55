#include "ops/hook_relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include "cilogger/logger.h"
#include "http/client.h"

namespace ciconfig::ops {
namespace {

constexpr std::string_view kHookPath = "/hooks/push";
// What a receiving replica needs to check a hook as its sender did.
constexpr std::string_view kForwardedHeaders[] = {"Content-Type", "X-Hub-Signature-256",
                                                  "X-Gitea-Signature", "X-Gitlab-Token"};

// One address of a peer: numeric host and port.
struct Endpoint {
  std::string ip;
  uint16_t port = 0;
  bool operator<(const Endpoint& other) const {
    return std::tie(ip, port) < std::tie(other.ip, other.port);
  }
  std::string Text() const {
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  }
};

// The numeric text of an address; an IPv4 address mapped into IPv6 reads as IPv4, so that
// both forms of one address compare equal.
std::string NumericHost(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &six, text, sizeof text);
    }
  }
  return text;
}

bool IsLoopback(const std::string& ip) { return ip == "::1" || ip.starts_with("127."); }

// Every address `host` resolves to, in numeric form; the error names the host.
Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Error("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<std::string> ips;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const std::string ip = NumericHost(entry->ai_addr);
    if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  freeaddrinfo(found);
  return ips;
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// The addresses at which this replica's own listener is reached: those of every interface
// (any loopback address among them) for a listener on every interface, else those of its host.
std::set<std::string> OwnAddresses(const std::string& host) {
  std::set<std::string> own;
  if (!IsWildcard(host)) {
    Result<std::vector<std::string>> resolved = Resolve(host);
    if (resolved.ok()) own.insert(resolved.value().begin(), resolved.value().end());
    return own;
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr) own.insert(NumericHost(i->ifa_addr));
    }
    freeifaddrs(interfaces);
  }
  return own;
}

// Splits one entry "host:port" ("[v6]:port") of the peer option.
Result<PeerAddress> ParsePeer(std::string_view entry) {
  auto fail = [&](const char* why) {
    return Error("hook peer " + std::string(entry) + ": " + why);
  };
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(']', colon) != std::string_view::npos) {
    return fail("missing port");
  }
  std::string_view host = entry.substr(0, colon);
  if (host.starts_with('[') != host.ends_with(']')) return fail("unbalanced brackets");
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 address needs brackets");
  }
  if (host.empty()) return fail("missing host");
  const std::string_view port = entry.substr(colon + 1);
  if (port.empty() || port.size() > 5) return fail("invalid port");
  uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number == 0 || number > 65535) return fail("invalid port");
  return PeerAddress{std::string(host), static_cast<uint16_t>(number)};
}

}  // namespace

Result<std::vector<PeerAddress>> ParsePeers(std::string_view text) {
  std::vector<PeerAddress> peers;
  for (;;) {
    const size_t comma = text.find(',');
    Result<PeerAddress> peer = ParsePeer(text.substr(0, comma));
    if (!peer.ok()) return peer.error();
    peers.push_back(std::move(peer).value());
    if (comma == std::string_view::npos) return peers;
    text.remove_prefix(comma + 1);
  }
}

std::shared_ptr<HookRelay> HookRelay::Start(HookRelaySettings settings) {
  std::shared_ptr<HookRelay> relay(new HookRelay(std::move(settings)));
  RunDetached(relay->schedule_, [relay](const RunSchedule::Run&) { relay->PassOnPending(); });
  return relay;
}

HookRelay::HookRelay(HookRelaySettings settings)
    : settings_(std::move(settings)),
      schedule_(std::make_shared<RunSchedule>(
          RunSchedule::kNoPeriod, /*first_at_once=*/false,
          RunSchedule::Spacing().Set(Trigger::kHook, settings_.spacing))) {}

void HookRelay::PassOn(const http::Request& hook) {
  Hook copy;
  for (std::string_view name : kForwardedHeaders) {
    if (hook.headers.Has(name)) copy.headers.emplace_back(name, hook.headers.Get(name));
  }
  copy.headers.emplace_back(kPassedOnHeader, "1");
  copy.body = hook.body;
  {
    std::lock_guard lock(mu_);
    pending_ = std::move(copy);
  }
  schedule_->Request(Trigger::kHook);
}

void HookRelay::PassOnPending() {
  std::optional<Hook> hook;
  {
    std::lock_guard lock(mu_);
    hook = std::exchange(pending_, std::nullopt);
  }
  if (!hook) return;
  const cilogger::Logger log = cilogger::Default();

  const std::set<std::string> own = OwnAddresses(settings_.own_host);
  const bool own_wildcard = IsWildcard(settings_.own_host);
  std::set<Endpoint> targets;
  for (const PeerAddress& peer : settings_.peers) {
    Result<std::vector<std::string>> resolved = Resolve(peer.host);
    if (!resolved.ok()) {
      log.Warn("failed to resolve hook peer", "peer", peer.host, "error", resolved.error());
      continue;
    }
    for (const std::string& ip : resolved.value()) {
      const bool mine =
          peer.port == settings_.own_port && (own.contains(ip) || (own_wildcard && IsLoopback(ip)));
      if (!mine) targets.insert(Endpoint{ip, peer.port});
    }
  }

  // All peers at once: a peer that does not answer delays no other.
  const std::vector<Endpoint> endpoints(targets.begin(), targets.end());
  std::vector<Result<http::ClientReply>> replies(endpoints.size(), Error("not sent"));
  std::vector<std::thread> senders;
  senders.reserve(endpoints.size());
  for (size_t i = 0; i < endpoints.size(); ++i) {
    senders.emplace_back([&, i] {
      http::ClientRequest request;
      request.method = "POST";
      request.url = "http://" + endpoints[i].Text() + std::string(kHookPath);
      request.headers = hook->headers;
      request.body = hook->body;
      request.connect_timeout = settings_.peer_timeout;
      request.timeout = settings_.peer_timeout;
      replies[i] = http::Send(request);
    });
  }
  for (std::thread& sender : senders) sender.join();

  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Result<http::ClientReply>& reply = replies[i];
    Error failure = reply.error();
    if (reply.ok() && (reply.value().status < 200 || reply.value().status > 299)) {
      failure = Error("answered with status " + std::to_string(reply.value().status));
    }
    if (failure) {
      log.Warn("failed to pass push hook on", "peer", endpoints[i].Text(), "error", failure);
    } else {
      log.Debug("push hook passed on", "peer", endpoints[i].Text());
    }
    if (settings_.metrics) settings_.metrics->CountPassedOn(!failure);
  }
}

}  // namespace ciconfig::ops
