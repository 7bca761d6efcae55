#include "common/error.h"

#include <cstring>

#include "common/ascii.h"

namespace ciconfig {

Error SystemError(std::string_view operation, std::string_view path, int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in `buffer`.
  std::string description = strerror_r(err, buffer, sizeof buffer);
  description = ascii::LowerFirst(std::move(description));
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += description;
  return Error(std::move(message));
}

}  // namespace ciconfig
