#include "reposync/pack_buffer.h"

#include <git2/sys/odb_backend.h>

#include <new>
#include <string>
#include <vector>

#include "reposync/git_support.h"

namespace ciconfig::reposync {
namespace {

// Large enough that the per-piece cost of the indexer vanishes, small next to a pack.
constexpr size_t kBlockBytes = 1 << 20;
// Above libgit2's own backends (loose 1, packed 2), so that fetches pick this one.
constexpr int kPriority = 10;

struct BatchingBackend {
  git_odb_backend base;  // first, so that libgit2's pointer is this object's
  std::string pack_dir;
};

struct BatchingWritepack {
  git_odb_writepack base;  // first, as above
  git_odb* odb = nullptr;
  git_indexer* indexer = nullptr;
  std::vector<char> block;
};

int Flush(BatchingWritepack* pack, git_indexer_progress* stats) {
  if (pack->block.empty()) return 0;
  int rc = git_indexer_append(pack->indexer, pack->block.data(), pack->block.size(), stats);
  pack->block.clear();
  return rc;
}

int Append(git_odb_writepack* base, const void* data, size_t size, git_indexer_progress* stats) {
  auto* pack = reinterpret_cast<BatchingWritepack*>(base);
  if (pack->block.size() + size > kBlockBytes) {
    if (int rc = Flush(pack, stats); rc < 0) return rc;
  }
  if (size >= kBlockBytes) return git_indexer_append(pack->indexer, data, size, stats);
  // Fits in the capacity reserved up front: no allocation here.
  const char* bytes = static_cast<const char*>(data);
  pack->block.insert(pack->block.end(), bytes, bytes + size);
  return 0;
}

int Commit(git_odb_writepack* base, git_indexer_progress* stats) {
  auto* pack = reinterpret_cast<BatchingWritepack*>(base);
  if (int rc = Flush(pack, stats); rc < 0) return rc;
  if (int rc = git_indexer_commit(pack->indexer, stats); rc < 0) return rc;
  // The pack backend learns of the new pack now rather than on its first miss.
  return git_odb_refresh(pack->odb);
}

void FreeWritepack(git_odb_writepack* base) {
  auto* pack = reinterpret_cast<BatchingWritepack*>(base);
  git_indexer_free(pack->indexer);
  delete pack;
}

int NewWritepack(git_odb_writepack** out, git_odb_backend* base, git_odb* odb,
                 git_indexer_progress_cb progress_cb, void* progress_payload) {
  auto* backend = reinterpret_cast<BatchingBackend*>(base);
  auto* pack = new (std::nothrow) BatchingWritepack();
  if (!pack) {
    git_error_set_oom();
    return -1;
  }
  try {
    pack->block.reserve(kBlockBytes);
  } catch (const std::bad_alloc&) {
    delete pack;
    git_error_set_oom();
    return -1;
  }
  git_indexer_options options;
  git_indexer_options_init(&options, GIT_INDEXER_OPTIONS_VERSION);
  options.progress_cb = progress_cb;
  options.progress_cb_payload = progress_payload;
  // Mode 0 and the repository's object database: the choices of libgit2's pack backend.
  if (int rc = git_indexer_new(&pack->indexer, backend->pack_dir.c_str(), 0, odb, &options);
      rc < 0) {
    delete pack;
    return rc;
  }
  pack->odb = odb;
  pack->base.backend = base;
  pack->base.append = &Append;
  pack->base.commit = &Commit;
  pack->base.free = &FreeWritepack;
  *out = &pack->base;
  return 0;
}

// This backend stores nothing itself, so it has nothing to list.
int ForeachNothing(git_odb_backend*, git_odb_foreach_cb, void*) { return 0; }

void FreeBackend(git_odb_backend* base) { delete reinterpret_cast<BatchingBackend*>(base); }

}  // namespace

Error BatchReceivedPacks(git_repository* repo) {
  Result<std::string> objects = RepositoryDirectory(repo, GIT_REPOSITORY_ITEM_OBJECTS);
  if (!objects.ok()) return objects.error();
  std::string pack_dir = objects.value() + "pack";

  auto* backend = new BatchingBackend();
  backend->pack_dir = std::move(pack_dir);
  int rc = git_odb_init_backend(&backend->base, GIT_ODB_BACKEND_VERSION);
  if (rc < 0) {
    delete backend;
    return LastGitError(rc);
  }
  backend->base.writepack = &NewWritepack;
  backend->base.foreach = &ForeachNothing;
  backend->base.free = &FreeBackend;

  git_odb* odb = nullptr;
  rc = git_repository_odb(&odb, repo);
  if (rc < 0) {
    delete backend;
    return LastGitError(rc);
  }
  rc = git_odb_add_backend(odb, &backend->base, kPriority);
  git_odb_free(odb);
  if (rc < 0) {
    delete backend;
    return LastGitError(rc);
  }
  return Error();
}

}  // namespace ciconfig::reposync
