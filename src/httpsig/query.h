// Query strings of request targets in the form encoding (name=value pairs joined by "&",
// "+" for a space, percent escapes), as the "@query-param" component reads them. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ciconfig::httpsig {

struct QueryParam {
  std::string name;   // decoded
  std::string value;  // decoded
};

// The decoded pairs in order; empty pieces between "&" are skipped. Fails on a malformed
// percent escape.
Result<std::vector<QueryParam>> ParseQuery(std::string_view raw_query);

// Percent-encodes every byte but ASCII letters, digits and "-", ".", "_", "~".
std::string PercentEncode(std::string_view text);

}  // namespace ciconfig::httpsig
