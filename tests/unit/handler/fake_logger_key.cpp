// Temporary stand-in until the request logging unit defines the key.
#include "serve/logging.h"

namespace ciconfig::serve {
const http::ContextKey kLoggerKey("logger");
}  // namespace ciconfig::serve
