// The push hook's shared secret as an operator gives it: the text itself (an option or its
// environment variable), or a file that holds it. A file named without a slash is looked for
// among the credentials that the service manager passes when it passes any
// ($CREDENTIALS_DIRECTORY, as systemd's LoadCredential= fills it: a directory that only the
// service's user can read, whatever user that is); credential names never hold a slash, so a
// name with one is always a path. The secret never goes into an error text.
// Reads files and the environment only; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ciconfig::ops {

// The credentials directory of the process: $CREDENTIALS_DIRECTORY, or "" when it is unset.
std::string CredentialsDirectory();

// Where the secret file `name` is read: `credentials_dir`/`name` for a name without a slash
// when `credentials_dir` is not empty; otherwise `name` as it is, a relative one from the
// working directory.
std::string SecretFilePath(std::string_view name, std::string_view credentials_dir);

// The secret: `secret` when given, else the contents of the file `file` (found as
// SecretFilePath says) without one final line end ("\n" or "\r\n"); "" when neither is
// given. Errors: both given; the file cannot be read (the error names its path); the file
// holds nothing else.
Result<std::string> ReadHookSecret(const std::string& secret, const std::string& file,
                                   std::string_view credentials_dir);

}  // namespace ciconfig::ops
