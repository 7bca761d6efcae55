#include "reposync/git_support.h"

#include <cstdlib>
#include <mutex>

#include "reposync/socket_stream.h"

namespace ciconfig::reposync {

void EnsureGitStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // A private certificate authority is trusted by pointing SSL_CERT_FILE (or SSL_CERT_DIR)
    // at it, as with other TLS clients; otherwise the system's roots apply.
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if ((file && *file) || (dir && *dir)) {
      git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file && *file ? file : nullptr,
                       dir && *dir ? dir : nullptr);
    }
    RegisterSocketStream();
  });
}

Error LastGitError(int code) {
  const git_error* error = git_error_last();
  if (error && error->message && *error->message) return Error(error->message);
  return Error("git error " + std::to_string(code));
}

}  // namespace ciconfig::reposync
