#include "reposync/checkout_paths.h"

#include <fcntl.h>
#include <git2/sys/path.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/ascii.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

using GitIndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using GitConfigPtr = std::unique_ptr<git_config, GitDeleter<git_config, git_config_free>>;

// The directory in the git directory where names are tried.
constexpr char kScratchName[] = "ciconfig-names";
// The longest text the kernel takes as a path or a link target, without its final NUL.
constexpr size_t kLongestPath = PATH_MAX - 1;
// What a file system that does not say allows at least.
constexpr size_t kDefaultNameMax = 255;

// Every file system that Linux mounts takes these in a name as they are.
bool IsPortable(char c) {
  return ascii::IsAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '@' ||
         c == ',' || c == '=';
}

// Names that FAT-family and SMB file systems refuse: the DOS devices, with or without an
// extension.
bool IsDeviceName(std::string_view name) {
  const std::string stem = ascii::ToLower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
         ascii::IsDigit(stem[3]);
}

// A name that any file system takes, so it need not be tried: portable characters only, no
// final dot (which some drop), no device name, within the file system's length.
bool TakenAsIs(std::string_view name, size_t name_max) {
  if (name.size() > name_max || name.back() == '.') return false;
  for (char c : name) {
    if (!IsPortable(c)) return false;
  }
  return !IsDeviceName(name);
}

// Whether git's rules about its own names can apply: each of its reserved spellings starts
// with a dot, holds a tilde (the short names of NTFS) or characters outside ASCII (that HFS+
// ignores).
bool MayBeReservedByGit(std::string_view name) {
  if (name.front() == '.') return true;
  for (char c : name) {
    if (c == '~' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `text[pos]`.
char32_t DecodeAt(std::string_view text, size_t pos, size_t length) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t code = static_cast<unsigned char>(text[pos]) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (text[pos + i] & 0x3f);
  return code;
}

// The code points that HFS+ leaves out of a name when it compares names.
bool IgnoredByHfs(char32_t code) {
  return (code >= 0x200c && code <= 0x200f) || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x206a && code <= 0x206f) || code == 0xfeff;
}

// True when HFS+ takes `name` for ".git": the same letters in any case, with code points that
// it ignores anywhere. libgit2 refuses these where core.protectHFS is set.
bool IsGitDirectoryOnHfs(std::string_view name) {
  std::string folded;
  for (size_t pos = 0; pos < name.size();) {
    const size_t length = Utf8SequenceLength(name, pos);
    if (length == 0) return false;  // not UTF-8: HFS+ does not fold it
    const char32_t code = DecodeAt(name, pos, length);
    pos += length;
    if (IgnoredByHfs(code)) continue;
    if (code >= 0x80) return false;
    folded += ascii::ToLower(static_cast<char>(code));
    if (folded.size() > 4) return false;
  }
  return folded == ".git";
}

// Names that libgit2 refuses for a link ahead of git's own configuration files: the NTFS and
// HFS+ spellings of ".gitmodules", and (where neither protection is on) any start of it from
// ".git" on.
bool IsReservedForLinks(std::string_view name) {
  if (git_path_is_gitfile(name.data(), name.size(), GIT_PATH_GITFILE_GITMODULES,
                          GIT_PATH_FS_GENERIC) == 1) {
    return true;
  }
  constexpr std::string_view kModules = ".gitmodules";
  return name.size() >= 4 && name.size() <= kModules.size() &&
         ascii::EqualFold(name, kModules.substr(0, name.size()));
}

// Judges the names of one checkout; remembers what it tried.
class NameJudge {
 public:
  explicit NameJudge(git_repository* repo) : repo_(repo) {
    struct statvfs fs {};
    const char* workdir = git_repository_workdir(repo);
    name_max_ = workdir && statvfs(workdir, &fs) == 0 && fs.f_namemax > 0
                    ? static_cast<size_t>(fs.f_namemax)
                    : kDefaultNameMax;
  }
  ~NameJudge() {
    if (scratch_fd_ >= 0) {
      close(scratch_fd_);
      rmdir(scratch_path_.c_str());
    }
  }
  NameJudge(const NameJudge&) = delete;
  NameJudge& operator=(const NameJudge&) = delete;

  // Why the work tree cannot hold an entry named `name`; empty when it can.
  std::string Judge(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos) {
      return "invalid name " + Quote(name);
    }
    if (MayBeReservedByGit(name) && IsReservedByGit(name)) return "reserved name " + Quote(name);
    if (TakenAsIs(name, name_max_)) return {};
    return Probe(name);
  }

 private:
  // libgit2's own rule, as its index applies it (which is its checkout's rule but for empty
  // names), and the HFS+ spellings, which it refuses only where configured to.
  bool IsReservedByGit(std::string_view name) {
    if (IsGitDirectoryOnHfs(name)) return true;
    if (!index_) {
      git_index* raw = nullptr;
      if (git_index_new(&raw) < 0) return false;
      index_.reset(raw);
    }
    const std::string path(name);
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.path = path.c_str();
    const int rc = git_index_add(index_.get(), &entry);
    const git_error* error = git_error_last();
    const bool refused = rc < 0 && error && error->klass == GIT_ERROR_INDEX;
    git_error_clear();
    git_index_clear(index_.get());
    return refused;
  }

  // Creates and removes a directory named `name` in the scratch directory: the file system's
  // own answer. Only a refusal of the name counts; when nothing can be tried (no scratch
  // directory, no space), the name is taken and the checkout meets whatever it meets.
  std::string Probe(std::string_view name) {
    const auto [at, inserted] = probed_.try_emplace(std::string(name));
    if (!inserted) return at->second;
    if (!OpenScratch()) return {};
    if (mkdirat(scratch_fd_, at->first.c_str(), 0700) == 0) {
      unlinkat(scratch_fd_, at->first.c_str(), AT_REMOVEDIR);
      return {};
    }
    const int error = errno;
    if (error == ENAMETOOLONG || error == EILSEQ || error == EINVAL) {
      at->second = "the file system refuses the name: " + ascii::LowerFirst(std::strerror(error));
    }
    return at->second;
  }

  bool OpenScratch() {
    if (scratch_fd_ >= 0) return true;
    if (scratch_failed_) return false;
    scratch_failed_ = true;
    scratch_path_ = std::string(git_repository_path(repo_)) + kScratchName;
    // A run killed while trying a name left it behind.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_path_, ignored);
    if (mkdir(scratch_path_.c_str(), 0700) != 0) return false;
    scratch_fd_ = open(scratch_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (scratch_fd_ < 0) {
      rmdir(scratch_path_.c_str());
      return false;
    }
    scratch_failed_ = false;
    return true;
  }

  git_repository* repo_;
  size_t name_max_ = kDefaultNameMax;
  GitIndexPtr index_;
  std::unordered_map<std::string, std::string> probed_;
  std::string scratch_path_;
  int scratch_fd_ = -1;
  bool scratch_failed_ = false;
};

bool LinksAreWritten(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return true;
  }
  GitConfigPtr config(raw);
  int symlinks = 1;
  if (git_config_get_bool(&symlinks, config.get(), "core.symlinks") < 0) {
    git_error_clear();
    return true;
  }
  return symlinks != 0;
}

// Walks a tree depth first, sorting every path into `out`.
class Sorter {
 public:
  Sorter(git_repository* repo, CheckoutPaths& out)
      : repo_(repo),
        judge_(repo),
        workdir_length_(std::strlen(git_repository_workdir(repo))),
        links_(LinksAreWritten(repo)),
        out_(out) {}

  Error Walk(const git_tree* tree) {
    const size_t count = git_tree_entrycount(tree);
    for (size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      const std::string_view name = git_tree_entry_name(entry);
      const size_t parent_length = path_.size();
      if (!path_.empty()) path_ += '/';
      path_ += name;
      Error error = Sort(entry, name);
      path_.resize(parent_length);
      if (error) return error;
    }
    return Error();
  }

 private:
  Error Sort(const git_tree_entry* entry, std::string_view name) {
    std::string reason = judge_.Judge(name);
    if (reason.empty() && workdir_length_ + path_.size() > kLongestPath) {
      reason =
          "the path in the work tree is longer than " + std::to_string(kLongestPath) + " bytes";
    }
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (reason.empty() && mode == GIT_FILEMODE_LINK) reason = JudgeLink(entry);
    if (!reason.empty()) {
      out_.left_out.push_back({path_, std::move(reason)});
      return Error();
    }
    if (mode != GIT_FILEMODE_TREE) {
      out_.writable.push_back(path_);
      return Error();
    }
    git_tree* raw = nullptr;
    const int rc = git_tree_lookup(&raw, repo_, git_tree_entry_id(entry));
    GitTreePtr subtree(raw);
    if (rc < 0) return LastGitError(rc);
    return Walk(subtree.get());
  }

  // libgit2 checks the names of every directory above a link as link names too.
  std::string JudgeLink(const git_tree_entry* entry) {
    for (size_t start = 0; start <= path_.size();) {
      size_t end = path_.find('/', start);
      if (end == std::string::npos) end = path_.size();
      const std::string_view name = std::string_view(path_).substr(start, end - start);
      if (MayBeReservedByGit(name) && IsReservedForLinks(name)) {
        return "reserved name " + Quote(name) +
               (end == path_.size() ? " for a link" : " above a link");
      }
      start = end + 1;
    }
    if (!links_) return {};
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo_) < 0) {
      git_error_clear();
      return {};
    }
    size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = git_odb_read_header(&size, &type, odb, git_tree_entry_id(entry));
    git_odb_free(odb);
    if (rc < 0) {
      git_error_clear();  // the checkout reports a missing object itself
      return {};
    }
    if (size == 0) return "the link's target is empty";
    if (size > kLongestPath) {
      return "the link's target is longer than " + std::to_string(kLongestPath) + " bytes";
    }
    return {};
  }

  git_repository* repo_;
  NameJudge judge_;
  size_t workdir_length_;
  bool links_;
  CheckoutPaths& out_;
  std::string path_;
};

}  // namespace

Result<CheckoutPaths> SortCheckoutPaths(git_repository* repo, const git_tree* tree) {
  CheckoutPaths paths;
  if (!git_repository_workdir(repo)) return paths;
  Sorter sorter(repo, paths);
  if (Error error = sorter.Walk(tree); error) return error;
  return paths;
}

LeftOutSet::LeftOutSet(const std::vector<LeftOutPath>& left_out) {
  paths_.reserve(left_out.size());
  for (const LeftOutPath& path : left_out) paths_.insert(path.path);
}

bool LeftOutSet::Holds(std::string_view path) const {
  if (paths_.empty()) return false;
  for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1)) {
    if (paths_.count(path.substr(0, end))) return true;
  }
  return paths_.count(path) > 0;
}

}  // namespace ciconfig::reposync
