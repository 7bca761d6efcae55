// Runs one synchronisation the way `ciconfig sync` does, in a process of its own, so that
// settings read once per process (trusted certificates) can differ between test cases.
// Usage: reposync_sync_cli <data-dir> <repository>
#include "cilogger/logger.h"
#include "reposync/reposync.h"

int main(int argc, char** argv) {
  ciconfig::cilogger::SetupLogger();
  if (argc != 3) return 80;
  ciconfig::Error error = ciconfig::reposync::SyncRepository(argv[1], argv[2]);
  if (error) {
    ciconfig::cilogger::Default().Error("application failed", "error", error);
    return 1;
  }
  return 0;
}
