#include "ops/secret_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ciconfig::ops {

std::string CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return dir != nullptr ? dir : "";
}

std::string SecretFilePath(std::string_view name, std::string_view credentials_dir) {
  if (credentials_dir.empty() || name.find('/') != std::string_view::npos) return std::string(name);
  std::string path(credentials_dir);
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

Result<std::string> ReadHookSecret(const std::string& secret, const std::string& file,
                                   std::string_view credentials_dir) {
  if (!secret.empty() && !file.empty()) {
    return Error("the hook secret is given twice: set either --hook-secret or --hook-secret-file");
  }
  if (file.empty()) return secret;
  const std::string path = SecretFilePath(file, credentials_dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) return SystemError("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return SystemError("read", path, errno);
  // Without the line end that editors and `echo` put after the secret.
  std::string read = text.str();
  if (read.ends_with('\n')) read.pop_back();
  if (read.ends_with('\r')) read.pop_back();
  if (read.empty()) return Error("hook secret file " + path + " is empty");
  return read;
}

}  // namespace ciconfig::ops
