#include "workflows/revision.h"

#include <git2.h>

#include "reposync/git_support.h"
#include "workflows/cache.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {

Result<Revision> ReadRevision(const std::string& data_dir) {
  reposync::EnsureGitStarted();
  git_repository* raw_repo = nullptr;
  int rc =
      git_repository_open_ext(&raw_repo, data_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  const reposync::GitRepositoryPtr repo(raw_repo);
  git_oid head;
  if (rc == 0) rc = git_reference_name_to_id(&head, repo.get(), "HEAD");
  git_commit* raw_commit = nullptr;
  if (rc == 0) rc = git_commit_lookup(&raw_commit, repo.get(), &head);
  const reposync::GitCommitPtr commit(raw_commit);
  if (rc != 0) {
    Error error = reposync::LastGitError(rc).WithPrefix("failed to read the commit of HEAD: ");
    git_error_clear();
    return error;
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &head);
  return Revision{hex, static_cast<int64_t>(git_commit_time(commit.get()))};
}

Error ScanClone(Workflows& workflows, const std::string& data_dir,
                const std::set<std::string, std::less<>>* listed) {
  Result<Revision> revision = ReadRevision(data_dir);
  if (!revision.ok()) return revision.error();
  const ChannelSource channels{data_dir, listed};
  return workflows.ReadAll(WorkflowRoot(data_dir), std::move(revision).value(), &channels);
}

}  // namespace ciconfig::workflows
