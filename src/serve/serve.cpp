#include "serve/serve.h"

namespace ciconfig::serve {

Error Serve() { return Error("the configuration service is not available in this build"); }

}  // namespace ciconfig::serve
