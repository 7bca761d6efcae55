#include "config/workflow_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/path.h"

namespace ciconfig::config {
namespace {

// "open /x: no such file or directory": the operation, the path and the system's description
// of errno, in lower case like every other message of the system.
Error SystemError(std::string_view operation, const std::string& path, int err) {
  char buffer[256];
  std::string description = strerror_r(err, buffer, sizeof buffer);
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z') {
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  }
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += description;
  return Error(std::move(message));
}

// The entry's own type, from the listing when it says, else from lstat.
bool IsDirectory(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info;
  if (fstatat(dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

std::string WorkflowRoot(std::string_view data_dir) { return path::Join({data_dir, "workflows"}); }

bool IsWorkflowFileName(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return SystemError("open", path, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      if (err == 0) break;
      closedir(dir);
      return SystemError("readdir", path, err);
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{std::string(name), IsDirectory(dir, *entry)});
  }
  closedir(dir);
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int err = errno;
    close(fd);
    return SystemError("stat", path, err);
  }
  // The size is a hint (it may change while we read, or be 0 for special files); reading
  // goes on until end of file.
  std::string content;
  size_t filled = 0;
  content.resize(info.st_size > 0 ? static_cast<size_t>(info.st_size) : 4096);
  for (;;) {
    if (filled == content.size()) {
      char probe[4096];
      const ssize_t n = read(fd, probe, sizeof probe);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close(fd);
        return SystemError("read", path, err);
      }
      content.append(probe, static_cast<size_t>(n));
      filled = content.size();
      content.resize(filled + std::max<size_t>(filled, 4096));
      continue;
    }
    const ssize_t n = read(fd, content.data() + filled, content.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return SystemError("read", path, err);
    }
    filled += static_cast<size_t>(n);
  }
  close(fd);
  content.resize(filled);
  return content;
}

}  // namespace ciconfig::config
