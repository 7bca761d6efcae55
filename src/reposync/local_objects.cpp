#include "reposync/local_objects.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/ascii.h"
#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

namespace fs = std::filesystem;

bool IsHex(std::string_view text) {
  for (char c : text) {
    // Object names are written in lower-case hexadecimal only.
    if (!(ascii::IsDigit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Places a file equal to `from` at `to` unless `to` exists. A hard link when the file
// system allows one (pack files and loose objects are never changed in place, so sharing
// them is safe); otherwise a copy written under a temporary name and renamed, so the object
// store never shows a partial file.
Error Place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return Error();
  if (link(from.c_str(), to.c_str()) == 0) return Error();
  int error = errno;
  if (error == EEXIST) return Error();
  if (error != EXDEV && error != EPERM && error != EMLINK && error != EOPNOTSUPP &&
      error != EACCES) {
    return Error("link " + from.string() + " " + to.string() + ": " + std::strerror(error));
  }
  fs::path temporary = to.parent_path() / ("tmp_seed_" + to.filename().string());
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, to, ec);
  if (ec) {
    fs::remove(temporary);
    return Error("copy " + from.string() + " " + to.string() + ": " + ec.message());
  }
  return Error();
}

// Each pack goes before its index: the index is what makes a pack visible to readers.
Error SeedPacks(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  if (ec == std::errc::no_such_file_or_directory) return Error();
  if (ec) return Error(from.string() + ": " + ec.message());
  fs::create_directories(to, ec);
  if (ec) return Error(to.string() + ": " + ec.message());
  for (const fs::directory_entry& entry : entries) {
    const fs::path& index = entry.path();
    if (index.extension() != ".idx" || index.stem().string().rfind("pack-", 0) != 0) continue;
    fs::path pack = fs::path(index).replace_extension(".pack");
    if (!fs::exists(pack, ec)) continue;
    const fs::path pack_target = to / pack.filename();
    const fs::path index_target = to / index.filename();
    if (fs::exists(index_target, ec)) continue;
    if (Error error = Place(pack, pack_target); error) return error;
    if (Error error = Place(index, index_target); error) {
      fs::remove(pack_target, ec);
      return error;
    }
  }
  return Error();
}

Error SeedLooseObjects(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator fans(from, ec);
  if (ec) return Error(from.string() + ": " + ec.message());
  for (const fs::directory_entry& fan : fans) {
    const std::string prefix = fan.path().filename().string();
    if (prefix.size() != 2 || !IsHex(prefix) || !fan.is_directory(ec)) continue;
    bool created = false;
    for (const fs::directory_entry& object : fs::directory_iterator(fan.path(), ec)) {
      const std::string name = object.path().filename().string();
      if (name.size() != 38 || !IsHex(name)) continue;
      if (!created) {
        fs::create_directories(to / prefix, ec);
        if (ec) return Error((to / prefix).string() + ": " + ec.message());
        created = true;
      }
      if (Error error = Place(object.path(), to / prefix / name); error) return error;
    }
    if (ec) return Error(fan.path().string() + ": " + ec.message());
  }
  return Error();
}

}  // namespace

Error SeedFromLocalRemote(git_repository* clone, const std::string& remote_path) {
  git_repository* raw = nullptr;
  int rc =
      git_repository_open_ext(&raw, remote_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  GitRepositoryPtr remote(raw);
  if (rc < 0) return LastGitError(rc);
  Result<std::string> from = RepositoryDirectory(remote.get(), GIT_REPOSITORY_ITEM_OBJECTS);
  if (!from.ok()) return from.error();
  Result<std::string> to = RepositoryDirectory(clone, GIT_REPOSITORY_ITEM_OBJECTS);
  if (!to.ok()) return to.error();

  std::error_code ec;
  if (fs::exists(fs::path(from.value()) / "info" / "alternates", ec) || ec) return Error();
  try {
    if (Error error = SeedPacks(fs::path(from.value()) / "pack", fs::path(to.value()) / "pack");
        error) {
      return error;
    }
    if (Error error = SeedLooseObjects(from.value(), to.value()); error) return error;
  } catch (const std::exception& e) {  // a directory that fails while it is being listed
    return Error(e.what());
  }

  // The clone's object database may already have listed its (empty) pack directory.
  git_odb* odb = nullptr;
  rc = git_repository_odb(&odb, clone);
  if (rc < 0) return LastGitError(rc);
  rc = git_odb_refresh(odb);
  git_odb_free(odb);
  return rc < 0 ? LastGitError(rc) : Error();
}

}  // namespace ciconfig::reposync
