#include "workflows/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/path.h"

namespace ciconfig::workflows {
namespace {

// The entry's name and own type, from the listing when it says, else from lstat; for a link,
// also the type of what it leads to.
DirEntry Describe(DIR* dir, const dirent& entry) {
  DirEntry described{.name = entry.d_name};
  if (entry.d_type != DT_UNKNOWN) {
    described.is_directory = entry.d_type == DT_DIR;
    described.is_link = entry.d_type == DT_LNK;
  } else if (struct stat info; fstatat(dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    described.is_directory = S_ISDIR(info.st_mode);
    described.is_link = S_ISLNK(info.st_mode);
  }
  if (struct stat target; described.is_link && fstatat(dirfd(dir), entry.d_name, &target, 0) == 0) {
    described.links_to_directory = S_ISDIR(target.st_mode);
  }
  return described;
}

// Every entry of `dir` but ".", ".." and ".git", sorted; closes `dir`. `path` names it in
// errors.
Result<std::vector<DirEntry>> ListAndClose(DIR* dir, const std::string& path) {
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      if (err == 0) break;
      closedir(dir);
      return WorkTreeError("readdir", path, err);
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kGitDirectory) continue;
    entries.push_back(Describe(dir, *entry));
  }
  closedir(dir);
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error Unreadable(std::string_view operation, std::string_view path, std::string_view reason) {
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(Error::Code::kUnreadable, std::move(message));
}

Error TooLarge(std::string_view path, size_t limit, std::string_view what) {
  return Unreadable("read", path,
                    "larger than " + std::to_string(limit >> 20) + " MiB, the most " +
                        std::string(what) + " may hold");
}

// The whole file open at `fd`, which is closed, when it is a regular file of at most `limit`
// bytes (`what` it is, for the error beyond that). `path` names it in errors.
Result<std::string> ReadAndClose(UniqueFd fd, const std::string& path,
                                 size_t limit = kMaxWorkflowSize,
                                 std::string_view what = "a workflow file") {
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return WorkTreeError("stat", path, errno);
  if (S_ISDIR(info.st_mode)) return WorkTreeError("read", path, EISDIR);
  // A FIFO, socket or device would block the reader or never end.
  if (!S_ISREG(info.st_mode)) return Unreadable("read", path, "not a regular file");
  if (static_cast<uint64_t>(info.st_size) > limit) return TooLarge(path, limit, what);
  // The size is a hint (it may change while we read, or be 0 for generated files); reading
  // goes on until end of file, or until the file proves larger than the limit.
  std::string content;
  size_t filled = 0;
  content.resize(info.st_size > 0 ? static_cast<size_t>(info.st_size) : 4096);
  for (;;) {
    if (filled == content.size()) {
      // Full at the expected size: a small read finds the end without growing the text.
      char probe[4096];
      const ssize_t n = read(fd.get(), probe, sizeof probe);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return WorkTreeError("read", path, errno);
      }
      if (filled + static_cast<size_t>(n) > limit) return TooLarge(path, limit, what);
      content.resize(std::min(filled + std::max<size_t>(filled, sizeof probe), limit));
      std::memcpy(content.data() + filled, probe, static_cast<size_t>(n));
      filled += static_cast<size_t>(n);
      continue;
    }
    const ssize_t n = read(fd.get(), content.data() + filled, content.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return WorkTreeError("read", path, errno);
    }
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);
  return content;
}

// The last name of the cleaned `root` and the directory that holds it. A root without a
// name of its own ("/", ".", "..") is its own work tree.
std::pair<std::string, std::string> SplitRoot(const std::string& root) {
  const std::string cleaned = path::Clean(root);
  const size_t slash = cleaned.rfind('/');
  const std::string name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {cleaned, "."};
  return {path::Join({cleaned, ".."}), name};
}

}  // namespace

Error WorkflowTooLarge(std::string_view path) {
  return TooLarge(path, kMaxWorkflowSize, "a workflow file");
}

Result<std::optional<std::string>> ReadWorkTreeFile(const std::string& work_tree,
                                                    std::string_view relative, size_t limit,
                                                    std::string_view what) {
  const std::string display = path::Join({work_tree, relative});
  auto tree = WorkTree::Open(work_tree, work_tree);
  if (!tree.ok()) return tree.error();
  struct stat info;
  if (fstatat(tree.value()->fd(), std::string(relative).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return WorkTreeError("stat", display, errno);
  }
  auto fd = OpenBeneath(*tree.value(), relative, O_RDONLY | O_NONBLOCK, display);
  if (!fd.ok()) return fd.error();
  auto text = ReadAndClose(std::move(fd).value(), display, limit, what);
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text).value());
}

std::string WorkflowRoot(std::string_view data_dir) { return path::Join({data_dir, "workflows"}); }

bool IsWorkflowFileName(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

Result<TreeDirectory> TreeDirectory::OpenRoot(const std::string& root, std::string_view display) {
  if (display.empty()) display = root;
  auto [work_tree_path, name] = SplitRoot(root);
  auto work_tree = WorkTree::Open(work_tree_path.empty() ? "." : work_tree_path, display);
  if (!work_tree.ok()) return work_tree.error();
  auto fd = OpenBeneath(*work_tree.value(), name, O_RDONLY | O_DIRECTORY, display);
  if (!fd.ok()) return fd.error();
  return TreeDirectory(std::move(work_tree).value(), std::move(fd).value(), root, name);
}

Result<TreeDirectory> TreeDirectory::Subdirectory(const std::string& name) const {
  std::string path = path_ + "/" + name;
  UniqueFd fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return WorkTreeError("open", path, errno);
  return TreeDirectory(work_tree_, std::move(fd), std::move(path), relative_ + "/" + name);
}

Result<TreeDirectory> TreeDirectory::Below(std::string_view relative) const {
  std::string path = path::Join({path_, relative});
  std::string from_work_tree = FromWorkTree(relative);
  auto fd = OpenBeneath(*work_tree_, from_work_tree, O_RDONLY | O_DIRECTORY, path);
  if (!fd.ok()) return fd.error();
  return TreeDirectory(work_tree_, std::move(fd).value(), std::move(path),
                       std::move(from_work_tree));
}

std::string TreeDirectory::FromWorkTree(std::string_view relative) const {
  std::string from_work_tree = relative_;
  from_work_tree += '/';
  from_work_tree += relative;
  return from_work_tree;
}

Result<std::vector<DirEntry>> TreeDirectory::List() const {
  // The listing gets a descriptor of its own: closedir closes it, and reading the
  // directory moves its offset.
  const int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WorkTreeError("open", path_, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    close(fd);
    return WorkTreeError("open", path_, err);
  }
  return ListAndClose(dir, path_);
}

Result<std::string> TreeDirectory::ReadFile(std::string_view relative) const {
  const bool plain_name =
      relative.find('/') == std::string_view::npos && relative != "." && relative != "..";
  const std::string path =
      plain_name ? path_ + "/" + std::string(relative) : path::Join({path_, relative});
  if (plain_name) {
    // A file of this very directory that is no link needs no resolution. O_NOFOLLOW: a link
    // (or one swapped in since the listing) fails with ELOOP and is resolved below.
    // O_NONBLOCK: opening a FIFO waits for a writer otherwise.
    UniqueFd fd(openat(fd_.get(), std::string(relative).c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() >= 0) return ReadAndClose(std::move(fd), path);
    if (errno != ELOOP) return WorkTreeError("open", path, errno);
  }
  auto fd = OpenBeneath(*work_tree_, FromWorkTree(relative), O_RDONLY | O_NONBLOCK, path);
  if (!fd.ok()) return fd.error();
  return ReadAndClose(std::move(fd).value(), path);
}

}  // namespace ciconfig::workflows
