// The fast reader of the configuration request: one pass over the body, texts stepped through
// 16 bytes at a time, no parse events and no copy of a text that is only checked. It reads the
// bodies the CI server sends and declines whatever it is not sure of (any fault, a value whose
// JSON type does not fit its member, a number that is not a plain integer in an integer member,
// an exponent beyond eight digits, nesting deeper than kMaxScanDepth, more items than are
// kept), which the general decoder (request_parse.h) then reads. What it decodes, that decoder
// decodes alike, field for field. Stateless; any thread may call.
#pragma once

#include <optional>
#include <string_view>

#include "endpoint/request_json.h"

namespace ciconfig::endpoint {

// Objects and arrays nested deeper than this are left to the general decoder.
inline constexpr int kMaxScanDepth = 64;

// The record DecodeWoodpeckerRequest gives for `body`, or none when the scanner declines it.
std::optional<WoodpeckerRequest> ScanWoodpeckerRequest(std::string_view body,
                                                       ReceivedItems received);

}  // namespace ciconfig::endpoint
