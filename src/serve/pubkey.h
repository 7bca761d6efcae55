// The CI server's Ed25519 public key: fetched once over HTTP at start-up and parsed from its
// PEM form. Called from the start-up thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace ciconfig::serve {

using PublicKey = std::array<uint8_t, 32>;

// Fetches "<woodpecker_url>/api/signature/public-key" and returns the raw reply body.
Result<std::string> FetchPubKey(const std::string& woodpecker_url);
// Finds the first PEM block of `body` and returns its Ed25519 key.
Result<PublicKey> ParsePubKey(const std::string& body);
// Both, for the CI server at `woodpecker_url`.
Result<PublicKey> GetPubKey(const std::string& woodpecker_url);

}  // namespace ciconfig::serve
