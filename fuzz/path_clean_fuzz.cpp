// Path cleaning, of request paths (http::CleanPath) and of file paths (path::Clean): both are
// idempotent, and no result holds an empty, "." or ".." element that cleaning should remove.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/path.h"
#include "http/router.h"

using ciconfig::fuzz::Check;

namespace {

bool HasUncleanElement(std::string_view p) {
  const std::string padded = std::string(p) + "/";
  return padded.find("//") != std::string::npos || padded.find("/./") != std::string::npos ||
         padded.find("/../") != std::string::npos;
}

void CheckRequestPath(std::string_view input) {
  const std::string cleaned = ciconfig::http::CleanPath(input);
  Check(!cleaned.empty() && cleaned[0] == '/', "a request path starts with /", cleaned);
  Check(ciconfig::http::CleanPath(cleaned) == cleaned, "CleanPath is idempotent", cleaned);
  // A kept trailing slash is the one allowed empty element: look at the path without it.
  std::string_view body = cleaned;
  if (body.size() > 1 && body.back() == '/') body.remove_suffix(1);
  Check(body == "/" || !HasUncleanElement(body), "CleanPath leaves no //, /./ or /../", cleaned);
  const bool input_trailing = !input.empty() && input.back() == '/';
  if (cleaned != "/") {
    Check(input_trailing == (cleaned.back() == '/'), "CleanPath keeps a trailing slash", cleaned);
  }
}

void CheckFilePath(std::string_view input) {
  const std::string cleaned = ciconfig::path::Clean(input);
  Check(!cleaned.empty(), "path::Clean never returns empty");
  Check(ciconfig::path::Clean(cleaned) == cleaned, "path::Clean is idempotent", cleaned);
  Check(cleaned == "/" || cleaned.back() != '/', "path::Clean drops the trailing slash", cleaned);
  Check((!input.empty() && input[0] == '/') == (cleaned[0] == '/'),
        "path::Clean keeps a path absolute or relative", cleaned);
  if (cleaned[0] == '/') {
    Check(!HasUncleanElement(cleaned == "/" ? "" : cleaned), "an absolute path is clean", cleaned);
  } else {
    // Leading ".." elements stay in a relative path; nothing after them may be unclean.
    std::string_view rest = cleaned;
    while (rest.substr(0, 3) == "../") rest.remove_prefix(3);
    Check(cleaned == "." || rest == ".." || !HasUncleanElement("/" + std::string(rest)),
          "a relative path is clean", cleaned);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRequestPath(input);
  CheckFilePath(input);
  return 0;
}
