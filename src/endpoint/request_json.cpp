#include "endpoint/request_json.h"

#include <utility>

#include "endpoint/request_parse.h"
#include "endpoint/request_scan.h"

namespace ciconfig::endpoint {

Result<WoodpeckerRequest> DecodeWoodpeckerRequest(std::string_view body, ReceivedItems received) {
  // The scanner reads the CI server's bodies at close to the cost of reading their bytes; what
  // it declines, faults included, the parser reads and describes.
  if (std::optional<WoodpeckerRequest> scanned = ScanWoodpeckerRequest(body, received)) {
    return std::move(*scanned);
  }
  return ParseWoodpeckerRequest(body, received);
}

}  // namespace ciconfig::endpoint
