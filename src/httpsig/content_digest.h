// The Content-Digest field of RFC 9530: ties a received body to the digest that the
// signature covers. Pure function; any thread.
#pragma once

#include <string_view>

#include "common/error.h"
#include "http/message.h"

namespace ciconfig::httpsig {

// Checks the "sha-256" and "sha-512" members of the Content-Digest field of `headers`
// against `body`: at least one must be present, and each present one must be a byte
// sequence equal to that digest of the body. Other members are ignored.
Error CheckContentDigest(const http::Fields& headers, std::string_view body);

}  // namespace ciconfig::httpsig
