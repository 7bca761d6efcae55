// The first sync from a repository on this machine takes the remote's packs and loose
// objects as they are (hard-linked on the same file system, copied across file systems),
// leaves the remote untouched, and later pulls still fetch what is new.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/reposync.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;
using reposync::SyncRepository;

struct FileState {
  ino_t inode;
  off_t size;
  auto operator<=>(const FileState&) const = default;
};

// Every file below `dir` with its inode and size, to see that nothing was changed.
std::map<std::string, FileState> Snapshot(const std::string& dir) {
  std::map<std::string, FileState> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (!entry.is_regular_file() || stat(entry.path().c_str(), &st) != 0) continue;
    files[fs::relative(entry.path(), dir).string()] = {st.st_ino, st.st_size};
  }
  return files;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The packs and their indexes (what a clone needs; bitmaps and the like are left out).
std::vector<std::string> PackFiles(const std::string& objects) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(objects + "/pack")) {
    const fs::path& path = entry.path();
    if (path.extension() == ".pack" || path.extension() == ".idx") {
      names.push_back(path.filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory on another file system than /tmp (where the clones go), removed afterwards.
class ShmDir {
 public:
  ShmDir() {
    char tmpl[] = "/dev/shm/ciconfig-test-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ShmDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class LocalSyncSeedTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  LogCapture log_;
};

TEST_F(LocalSyncSeedTest, FirstSyncTakesTheRemotesObjectsAndLaterPullsFetch) {
  ShmDir shm;
  ASSERT_FALSE(shm.path().empty());
  struct Case {
    std::string name;
    std::string remote_dir;
    bool same_file_system;
  };
  const std::vector<Case> cases = {{"linked", tmp_.path(), true}, {"copied", shm.path(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamRepo upstream(c.remote_dir, c.name + ".git");
    // One commit in a pack, the next one as loose objects.
    upstream.Commit({{"workflows/lib/push/build.yaml", "packed\n"}});
    Git("-C " + upstream.path() + " repack -q -a -d");
    const std::string loose = upstream.Commit({{"workflows/lib/tag/t.yaml", "loose\n"}});
    const std::string loose_commit = loose.substr(0, 2) + "/" + loose.substr(2);
    ASSERT_TRUE(fs::exists(upstream.path() + "/objects/" + loose_commit));
    const std::vector<std::string> remote_packs = PackFiles(upstream.path() + "/objects");
    ASSERT_FALSE(remote_packs.empty());
    const auto before = Snapshot(upstream.path());

    const std::string data = tmp_ / ("data-" + c.name);
    Error error = SyncRepository(data, upstream.path());
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "packed\n");
    EXPECT_EQ(ReadFile(data + "/workflows/lib/tag/t.yaml"), "loose\n");
    EXPECT_EQ(Git("-C " + data + " rev-parse HEAD"), loose);
    EXPECT_EQ(Git("-C " + data + " status --porcelain"), "");

    // The clone holds the remote's own pack and loose object, shared or as a copy.
    EXPECT_EQ(PackFiles(data + "/.git/objects"), remote_packs);
    for (const std::string& file :
         {"pack/" + remote_packs.front(), "pack/" + remote_packs.back(), loose_commit}) {
      const std::string ours = data + "/.git/objects/" + file;
      const std::string theirs = upstream.path() + "/objects/" + file;
      ASSERT_TRUE(fs::exists(ours)) << file;
      EXPECT_EQ(ReadFile(ours), ReadFile(theirs)) << file;
      EXPECT_EQ(Inode(ours) == Inode(theirs), c.same_file_system) << file;
    }
    EXPECT_EQ(Snapshot(upstream.path()), before);
    Git("-C " + data + " fsck --no-dangling");

    // A later pull fetches the new commit the usual way.
    upstream.Commit({{"workflows/lib/push/build.yaml", "next\n"}});
    ASSERT_FALSE(SyncRepository(data, upstream.path()));
    EXPECT_EQ(ReadFile(data + "/workflows/lib/push/build.yaml"), "next\n");
    Git("-C " + data + " fsck --no-dangling");
  }
}

TEST_F(LocalSyncSeedTest, RemoteThatBorrowsObjectsIsFetchedIntoASelfContainedClone) {
  auto lender = std::make_unique<UpstreamRepo>(tmp_.path(), "lender.git");
  lender->Commit({{"f.yaml", "borrowed\n"}});
  Git("-C " + lender->path() + " repack -q -a -d");
  const std::string borrower = tmp_ / "borrower.git";
  Git("clone -q --bare --shared " + lender->path() + " " + borrower);
  ASSERT_TRUE(fs::exists(borrower + "/objects/info/alternates"));

  const std::string data = tmp_ / "data";
  Error error = SyncRepository(data, borrower);
  ASSERT_FALSE(error) << error.message();
  EXPECT_FALSE(fs::exists(data + "/.git/objects/info/alternates"));
  // Nothing of the lender's store is shared: the objects came through the fetch.
  for (const std::string& pack : PackFiles(lender->path() + "/objects")) {
    EXPECT_NE(Inode(data + "/.git/objects/pack/" + pack),
              Inode(lender->path() + "/objects/pack/" + pack))
        << pack;
  }

  // The lender gone, the clone still has every object it needs.
  fs::remove_all(lender->path());
  EXPECT_EQ(ReadFile(data + "/f.yaml"), "borrowed\n");
  Git("-C " + data + " fsck --no-dangling");
}

}  // namespace
}  // namespace ciconfig::testing
