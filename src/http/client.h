// The HTTP client of the service: one request, one reply, through libcurl, within a time
// limit for the whole exchange and a size limit for the reply's body. Used for the CI
// server's key and for passing push hooks on to other replicas. Any thread may send; each
// call is independent of the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ciconfig::http {

struct ClientRequest {
  std::string method = "GET";
  // http or https; nothing else is spoken.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Redirects followed, at most 10, and only within the origin (scheme, host and port) of
  // `url`; a redirect elsewhere fails the request.
  bool follow_redirects = false;
  // Whether the proxy, its exceptions and the certificate roots come from the environment
  // (ApplyEnvironment in curl_library.h); otherwise the request goes straight to the host and
  // the system's roots are trusted.
  bool use_environment = false;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The whole exchange, connecting included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // A longer reply body fails the request.
  uint64_t max_reply_bytes = 64 * 1024;
};

struct ClientReply {
  long status = 0;
  std::string body;
};

// Sends `request`. Errors: kReplyCutShort when the reply began but its body could not be read
// to its end (the connection failed); kBodyTooLarge when the reply's body is longer than the
// limit; kFailed for everything else, the time limit and a redirect to another origin
// included. The texts are the client's reasons, without a prefix.
Result<ClientReply> Send(const ClientRequest& request);

}  // namespace ciconfig::http
