// Request signature verification: only requests signed by the CI server's key, within the
// time window and with a body matching its digest, reach the handler. Stateless; runs on
// every connection task at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "endpoint/pubkey.h"
#include "http/message.h"

namespace ciconfig::endpoint {

// The label under which the CI server's signature is looked up.
inline constexpr std::string_view kSignatureLabel = "woodpecker-ci-extensions";

// The largest request body that the service reads (the HTTP server's body limit); a longer
// body fails verification.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Checks the request's signature under label "woodpecker-ci-extensions" at time `now`.
Error Verify(const PublicKey& key, http::Request& request,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ciconfig::endpoint
