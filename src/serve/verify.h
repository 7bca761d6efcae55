// Request signature verification: only requests signed by the CI server's key, within the
// time window and with a body matching its digest, reach the handler. Stateless; runs on
// every connection task at once.
#pragma once

#include <chrono>

#include "common/error.h"
#include "http/message.h"
#include "serve/pubkey.h"

namespace ciconfig::serve {

// Checks the request's signature under label "woodpecker-ci-extensions" at time `now`.
Error Verify(const PublicKey& key, http::Request& request,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Refuses requests that fail Verify with 401; passes the others to `next` unchanged.
http::Handler VerifyMiddleware(PublicKey key, http::Handler next);

}  // namespace ciconfig::serve
