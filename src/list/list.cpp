#include "list/list.h"

namespace ciconfig::list {

Error List() { return Error("workflow listing is not available in this build"); }

}  // namespace ciconfig::list
