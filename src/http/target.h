// Request targets: splitting a target into path and query, and the percent-encoding of paths.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ciconfig::http {

struct Target {
  std::string raw_path;    // escaped form, before '?'
  std::string path;        // decoded form
  std::string raw_query;   // after '?', without it
  bool has_query = false;  // whether the target had a '?'
};

// Splits the target of a request made with `method`. Accepted forms: origin ("/a?b"),
// absolute ("http://host/a?b"), asterisk ("*") and, for CONNECT only, authority
// ("host:443", which has an empty path). Anything else, or a path with a malformed percent
// escape, is an error.
Result<Target> ParseTarget(std::string_view method, std::string_view target);

// Decodes %XX escapes; an error for '%' not followed by two hex digits.
Result<std::string> UnescapePath(std::string_view escaped);

// Escapes a decoded path for use in a URL: bytes other than unreserved characters,
// sub-delimiters, ':', '@' and '/' become %XX.
std::string EscapePath(std::string_view path);

}  // namespace ciconfig::http
