// The general decoder of the configuration request, on Boost.JSON's streaming parser (events,
// no document tree): every rule of DecodeWoodpeckerRequest (request_json.h) for any body, the
// descriptions of faults included. DecodeWoodpeckerRequest reads the bodies the CI server
// sends with the faster scanner of request_scan.h and comes here for whatever that one
// declines; the decoder's fuzz target holds the two to each other. Stateless; any thread may
// call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "endpoint/request_json.h"

namespace ciconfig::endpoint {

// DecodeWoodpeckerRequest's result for `body`.
Result<WoodpeckerRequest> ParseWoodpeckerRequest(std::string_view body, ReceivedItems received);

// Whether `key` names the member `declared` (lower-case ASCII) regardless of letter case.
bool KeyMatches(std::string_view key, std::string_view declared);

// `body` with every lone surrogate escape in its texts (\ud800 to \udbff without \udc00 to
// \udfff right after it, or \udc00 to \udfff without one before) written \ufffd, so that it
// reads as the CI server reads it; none when there is no such escape. The length stays.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view body);

}  // namespace ciconfig::endpoint
