#include "reposync/reposync.h"

namespace ciconfig::reposync {

Error Sync() { return Error("repository synchronisation is not available in this build"); }

}  // namespace ciconfig::reposync
