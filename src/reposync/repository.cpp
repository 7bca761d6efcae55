// The open clone and its pull. libgit2 has no pull, so it is built here from a fetch, the
// remote's listing, an ancestry check, a guard against local edits, a checkout and a
// branch move, in that order.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cilogger/logger.h"
#include "reposync/checkout_filters.h"
#include "reposync/checkout_journal.h"
#include "reposync/clone_lock.h"
#include "reposync/git_support.h"
#include "reposync/local_objects.h"
#include "reposync/origin_remote.h"
#include "reposync/pack_buffer.h"
#include "reposync/remote_url.h"
#include "reposync/reposync.h"
#include "reposync/transport.h"

namespace ciconfig::reposync {

struct Repository::Impl {
  GitRepositoryPtr repo;
  std::string data_dir;  // as given, for messages
};

Repository::Repository(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;
Repository::~Repository() = default;

Result<Repository> Repository::Open(const std::string& data_dir) {
  EnsureGitStarted();
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, data_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  GitRepositoryPtr repo(raw);
  if (RefusedForOwner(rc, data_dir)) return OwnershipRefused(data_dir);
  if (rc == GIT_ENOTFOUND) return Error(Error::Code::kPullLocal, "repository does not exist");
  if (rc < 0) return LastGitError(rc);
  return Repository(std::make_unique<Impl>(Impl{std::move(repo), data_dir}));
}

Result<Repository> Repository::Init(const std::string& data_dir) {
  EnsureGitStarted();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(data_dir, ec);
  if (ec) return Error(data_dir + ": " + ec.message());
  git_repository_init_options options;
  git_repository_init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  options.initial_head = "master";
  git_repository* raw = nullptr;
  int rc = git_repository_init_ext(&raw, absolute.c_str(), &options);
  GitRepositoryPtr repo(raw);
  if (rc < 0) return LastGitError(rc);
  return Repository(std::make_unique<Impl>(Impl{std::move(repo), data_dir}));
}

Error Repository::AddOrigin(const std::string& url) {
  // An http(s) password never reaches .git/config; every pull supplies it again.
  std::string stored =
      ParseRemoteUrl(url).transport == Transport::kHttp ? WithoutPassword(url) : url;
  // Written as plain settings: libgit2's remote creation leaks memory the way its lookup
  // does (see OpenOrigin).
  return AddOriginSettings(impl_->repo.get(), stored);
}

Error Repository::CheckWorktree() const {
  if (git_repository_is_bare(impl_->repo.get())) {
    return Error(Error::Code::kPullLocal, "worktree not available in a bare repository");
  }
  return Error();
}

namespace {

// Turns off, for its lifetime, the hashing of every object read against its id. Reading an
// object still inflates it, and zlib's checksum catches damage on disk. Process-wide, so it
// is only used where no other thread reads objects.
class HashVerificationPause {
 public:
  HashVerificationPause() { git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 0); }
  ~HashVerificationPause() { git_libgit2_opts(GIT_OPT_ENABLE_STRICT_HASH_VERIFICATION, 1); }
  HashVerificationPause(const HashVerificationPause&) = delete;
  HashVerificationPause& operator=(const HashVerificationPause&) = delete;
};

}  // namespace

Result<PullOutcome> Repository::Pull(const std::string& repository_option,
                                     std::chrono::milliseconds lock_wait,
                                     std::vector<std::string>* listed) {
  git_repository* repo = impl_->repo.get();
  const std::string git_dir = git_repository_path(repo);
  Result<CloneLock> lock = CloneLock::Acquire(git_dir, impl_->data_dir, lock_wait);
  if (!lock.ok()) return lock.error();
  // No process of this program writes the clone now: a git lock file is a dead one's.
  if (lock.value().held()) RemoveStaleGitLocks(git_dir);

  // A checkout cut short by a kill left files of the next commit in the work tree: finish
  // it first, so they are not taken for local edits.
  Result<bool> finished = FinishInterruptedCheckout(repo);
  if (!finished.ok()) return finished.error();

  Result<OriginRemote> origin = OpenOrigin(repo);
  if (!origin.ok()) return origin.error();
  const GitRemotePtr& remote = origin.value().remote;

  Result<std::unique_ptr<PullTransport>> prepared =
      PullTransport::Prepare(origin.value().url, repository_option);
  if (!prepared.ok()) return prepared.error();
  PullTransport& transport = *prepared.value();
  if (transport.instance_url()) {
    const int rc = git_remote_set_instance_url(remote.get(), transport.instance_url()->c_str());
    if (rc < 0) return LastGitError(rc);
  }

  // The first pull from a repository on this machine takes the remote's objects as they
  // are, the way a local clone does, instead of having a new pack built and indexed for
  // them. Should that fail, the fetch below still transfers whatever is missing.
  if (!transport.local_path().empty() && git_repository_head_unborn(repo) == 1) {
    if (Error error = SeedFromLocalRemote(repo, transport.local_path()); error) {
      cilogger::Default().Debug("failed to copy objects of local remote", "error", error);
    }
  }

  // Should batching be unavailable, packs are indexed piece by piece as usual.
  if (Error error = BatchReceivedPacks(repo); error) {
    cilogger::Default().Debug("failed to batch received packs", "error", error);
  }

  // Fetch with the stored refspecs and every tag of the remote, no pruning. Tags are
  // force-updated: a tag moved back upstream (a rollback of the channel that follows it) is
  // followed, as the branches are.
  git_fetch_options options;
  git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
  options.prune = GIT_FETCH_NO_PRUNE;
  transport.Attach(options);
  // Every tag, not only those that point into the fetched branches: a channel may follow a
  // tag of a commit that no branch holds. Auto-following would never overwrite a tag the
  // clone has.
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  std::string tag_refspec = "+refs/tags/*:refs/tags/*";
  std::vector<char*> refspec_texts;
  for (std::string& text : origin.value().refspecs) refspec_texts.push_back(text.data());
  refspec_texts.push_back(tag_refspec.data());
  const git_strarray refspecs{refspec_texts.data(), refspec_texts.size()};
  int rc = git_remote_fetch(remote.get(), &refspecs, &options, nullptr);
  if (rc < 0) return LastGitError(rc);
  const git_indexer_progress* stats = git_remote_stats(remote.get());
  bool found_nothing_new =
      (!stats || stats->received_objects == 0) && !transport.references_updated();

  // The listing stays available after the fetch has disconnected.
  const git_remote_head** heads = nullptr;
  size_t head_count = 0;
  rc = git_remote_ls(&heads, &head_count, remote.get());
  if (rc < 0) return LastGitError(rc);
  const git_remote_head* remote_head = nullptr;
  bool has_object = false;
  if (listed != nullptr) listed->clear();
  for (size_t i = 0; i < head_count; ++i) {
    if (!git_oid_is_zero(&heads[i]->oid)) has_object = true;
    const std::string_view name = heads[i]->name;
    if (name == "HEAD") remote_head = heads[i];
    if (listed != nullptr && !name.ends_with("^{}") &&
        (name.starts_with("refs/heads/") || name.starts_with("refs/tags/"))) {
      listed->emplace_back(name);
    }
  }
  if (!has_object) return Error("remote repository is empty");
  if (!remote_head) return Error("reference not found");
  const git_oid target = remote_head->oid;

  git_oid local;
  rc = git_reference_name_to_id(&local, repo, "HEAD");
  bool unborn = rc == GIT_ENOTFOUND || rc == GIT_EUNBORNBRANCH;
  if (rc < 0 && !unborn) return LastGitError(rc);
  if (!unborn) {
    bool same = git_oid_equal(&local, &target);
    if (found_nothing_new && (same || git_graph_descendant_of(repo, &local, &target) == 1)) {
      return finished.value() ? PullOutcome::kChangesApplied : PullOutcome::kAlreadyUpToDate;
    }
    if (!same) {
      rc = git_graph_descendant_of(repo, &target, &local);
      if (rc < 0) return LastGitError(rc);
      if (rc == 0) return Error(Error::Code::kPullNonFastForward, "non-fast-forward update");
    }
  }

  // The work tree is brought to the new commit before the branch moves, so a refused or
  // interrupted update leaves the branch where it was and the next pull tries again.
  Result<bool> unstaged = HasUnstagedChanges(repo);
  if (!unstaged.ok()) return unstaged.error();
  if (unstaged.value()) {
    return Error(Error::Code::kPullLocal, "worktree contains unstaged changes");
  }

  Result<CommitAndTree> next = LookupCommit(repo, target);
  if (!next.ok()) return next.error();
  const GitCommitPtr& commit = next.value().commit;
  const GitTreePtr& tree = next.value().tree;
  git_checkout_options checkout;
  git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
  checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
  // Without filters each blob is written as stored, which saves an attribute lookup per
  // file; that is done only where no filter could have changed a byte.
  Result<bool> filtered = ContentFiltersMayApply(repo, tree.get());
  if (!filtered.ok()) git_error_clear();
  checkout.disable_filters = filtered.ok() && !filtered.value();
  // The first checkout reads every object of the commit. Each came either through the
  // indexer, which derived its id from the content received, or from the store of the
  // local remote itself, which is trusted as far as its URL is: hashing it again proves
  // nothing new. The first pull runs before any other thread uses the library.
  std::optional<HashVerificationPause> pause;
  if (unborn) pause.emplace();
  if (Error error = CheckoutAndMoveHead(repo, commit.get(), checkout); error) return error;
  return PullOutcome::kChangesApplied;
}

}  // namespace ciconfig::reposync
