// The workflow tree of a commit read from the clone's objects, against the service's own
// reading of the same commit: each tree here is committed with the git CLI, cloned by the
// service's synchronisation, and then both scanned from the clone's work tree and read from its
// objects; the two snapshots and the records of what was skipped must be the same, links,
// submodules, size limit, name order and content filters included.
#include "workflows/commit_tree.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "git_servers.h"
#include "log_capture.h"
#include "reposync/git_support.h"
#include "reposync/reposync.h"
#include "support.h"
#include "unreadable_files.h"
#include "workflows/cache.h"
#include "workflows/layout.h"

namespace ciconfig::workflows {
namespace {

using testing::Git;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;
using Lines = std::vector<std::string>;

// Every directory, file and content of a snapshot, in its order.
Lines Flatten(const WorkflowSnapshot& snapshot) {
  Lines lines;
  for (size_t s = 0; s < snapshot.suffix_count(); ++s) {
    lines.push_back(std::string(snapshot.suffix_name(s)) + "/");
    const WorkflowSnapshot::Range actions = snapshot.actions(s);
    for (size_t a = actions.begin; a < actions.end; ++a) {
      lines.push_back(std::string(snapshot.suffix_name(s)) + "/" +
                      std::string(snapshot.action_name(a)) + "/");
      const WorkflowSnapshot::Range files = snapshot.files(a);
      for (size_t f = files.begin; f < files.end; ++f) {
        lines.push_back(
            std::string(snapshot.suffix_name(s)) + "/" + std::string(snapshot.action_name(a)) +
            "/" + std::string(snapshot.file_name(f)) + " = " + std::string(snapshot.content(f)));
      }
    }
  }
  return lines;
}

// A repository made with the git CLI, and the service's clone of it.
class Fixture {
 public:
  Fixture() {
    Git("init -q -b main " + source());
    // The clone's path is known before it exists, so an absolute link can spell it out.
    clone_ = std::filesystem::weakly_canonical(dir_ / "clone").string();
  }
  std::string source() const { return dir_ / "source"; }
  const std::string& clone() const { return clone_; }

  void Write(const std::string& path, const std::string& content) {
    WriteFile(source() + "/" + path, content);
  }
  void Link(const std::string& path, const std::string& target) {
    const std::filesystem::path link = source() + "/" + path;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
  }
  // A submodule entry (a commit of another repository) at `path`, without its repository.
  void Submodule(const std::string& path) {
    Git("-C " + source() + " update-index --add --cacheinfo 160000," + std::string(40, 'a') + "," +
        path);
  }
  // Commits the work tree, or with `index_only` what the index holds (a submodule entry has
  // no directory in the work tree, which "add -A" would drop it for).
  std::string Commit(bool index_only = false) {
    if (!index_only) Git("-C " + source() + " add -A");
    Git("-C " + source() + " commit -q --allow-empty -m change");
    return Git("-C " + source() + " rev-parse HEAD");
  }
  // Clones (or pulls) the source into the clone as the service does.
  void Sync() { ASSERT_FALSE(reposync::SyncRepository(clone(), source())); }

 private:
  TempDir dir_;
  std::string clone_;
};

// What the service scans from the clone's work tree, and what is read from the clone's objects
// at HEAD, with the records of each.
struct Readings {
  Lines disk;
  Lines disk_log;
  Lines objects;
  Lines objects_log;
  Revision revision;
};

Readings ReadBoth(const Fixture& fixture) {
  Readings readings;
  {
    LogCapture log(cilogger::kDebug);
    auto scanned = ScanWorkflows(WorkflowRoot(fixture.clone()), cilogger::Default());
    EXPECT_TRUE(scanned.ok()) << scanned.error().message();
    if (scanned.ok()) readings.disk = Flatten(*scanned.value());
    readings.disk_log = log.Lines();
  }
  reposync::EnsureGitStarted();
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, fixture.clone().c_str()), 0);
  const reposync::GitRepositoryPtr repo(raw);
  git_oid head;
  EXPECT_EQ(git_reference_name_to_id(&head, repo.get(), "HEAD"), 0);
  LogCapture log(cilogger::kDebug);
  auto read = ReadCommitWorkflows(repo.get(), head,
                                  CommitTreeOptions{.display_root = WorkflowRoot(fixture.clone()),
                                                    .work_tree_path = fixture.clone()},
                                  cilogger::Default());
  EXPECT_TRUE(read.ok()) << read.error().message();
  if (read.ok()) {
    readings.objects = Flatten(*read.value());
    readings.revision = read.value()->revision();
  }
  readings.objects_log = log.Lines();
  return readings;
}

TEST(CommitTreeTest, ReadsACommitAsTheServiceScansItsCheckout) {
  Fixture fixture;
  const std::string workflow = "steps:\n  - name: build\n";
  // Names whose order differs between a tree (a directory sorts as "a/") and a listing.
  fixture.Write("workflows/a/push/build.yaml", workflow);
  fixture.Write("workflows/a-b/push/build.yaml", workflow);
  fixture.Write("workflows/a/push/x.yaml-old/inner.yaml", workflow);
  fixture.Write("workflows/a/push/x.yaml", "x\n");
  fixture.Write("workflows/a/push/lint.yml", "lint\n");
  fixture.Write("workflows/a/push/.yml", "dot\n");
  fixture.Write("workflows/a/push/notes.txt", "not served\n");
  fixture.Write("workflows/a/push/build.YAML", "not served\n");
  fixture.Write("workflows/a/push/big.yaml", testing::WorkflowOfSize(kMaxWorkflowSize + 1));
  fixture.Write("workflows/a/push/limit.yaml", testing::WorkflowOfSize(kMaxWorkflowSize));
  fixture.Write("workflows/a/push/dir.yaml/inner.yaml", workflow);
  fixture.Write("workflows/a/empty/.keep", "");
  fixture.Write("workflows/a/stray.yaml", workflow);
  fixture.Write("workflows/README.md", "the root's own file\n");
  fixture.Write("workflows/tag-only/tag/release.yaml", "release\n");
  fixture.Write("shared/common.yaml", "common\n");
  fixture.Write("shared/deeper/more.yaml", "more\n");
  fixture.Write("BENCH.json", "{}\n");
  Git("-C " + fixture.source() + " add -A");
  Git("-C " + fixture.source() + " update-index --chmod=+x workflows/a/push/lint.yml");
  // Links that stay in the tree are read through; the others are skipped with a warning.
  fixture.Link("workflows/a/push/same.yaml", "build.yaml");
  fixture.Link("workflows/a/push/other-action.yaml", "../../tag-only/tag/release.yaml");
  fixture.Link("workflows/a/push/shared.yaml", "../../../shared/common.yaml");
  fixture.Link("shared/through", "deeper");
  fixture.Link("workflows/a/push/through-link.yaml", "../../../shared/through/more.yaml");
  fixture.Link("workflows/a/push/absolute.yaml", fixture.clone() + "/shared/common.yaml");
  fixture.Link("workflows/a/push/via-git.yaml", "../../../.git/../shared/common.yaml");
  fixture.Link("workflows/a/push/chain.yaml", "same.yaml");
  fixture.Link("workflows/a/push/git-config.yaml", "../../../.git/config");
  fixture.Link("workflows/a/push/git-dir.yaml", "../../../.git");
  fixture.Link("workflows/a/push/passwd.yaml", "/etc/passwd");
  fixture.Link("workflows/a/push/climb.yaml", "../../../../outside.yaml");
  fixture.Link("workflows/a/push/dangling.yaml", "missing.yaml");
  fixture.Link("workflows/a/push/to-dir.yaml", "../../tag-only");
  fixture.Link("workflows/a/push/loop1.yaml", "loop2.yaml");
  fixture.Link("workflows/a/push/loop2.yaml", "loop1.yaml");
  fixture.Link("workflows/a/push/through-file.yaml", "build.yaml/x.yaml");
  fixture.Link("workflows/a/push/big-link.yaml", "big.yaml");
  fixture.Link("workflows/a/push/self-dir.yaml", ".");
  // Links where a suffix or action directory belongs are never followed.
  fixture.Link("workflows/linked", "a");
  fixture.Link("workflows/a/linked-action", "push");
  fixture.Commit();
  // A submodule leaves an empty directory: an action directory without files, and in an action
  // directory a directory that is skipped.
  fixture.Submodule("workflows/a/sub");
  fixture.Submodule("workflows/a/push/sub.yaml");
  const std::string head = fixture.Commit(/*index_only=*/true);
  fixture.Sync();

  const Readings readings = ReadBoth(fixture);
  EXPECT_EQ(readings.objects, readings.disk);
  EXPECT_EQ(readings.objects_log, readings.disk_log);
  EXPECT_EQ(readings.revision.commit, head);
  EXPECT_GT(readings.revision.commit_time, 0);
  // The reading holds what the comparison is about: files through links, not only plain ones.
  const Lines expected_some = {
      "a/push/absolute.yaml = common\n",      "a/push/chain.yaml = " + workflow,
      "a/push/other-action.yaml = release\n", "a/push/through-link.yaml = more\n",
      "a/push/via-git.yaml = common\n",       "a/sub/",
  };
  for (const std::string& line : expected_some) {
    EXPECT_NE(std::find(readings.objects.begin(), readings.objects.end(), line),
              readings.objects.end())
        << line;
  }
  EXPECT_EQ(std::count_if(
                readings.objects_log.begin(), readings.objects_log.end(),
                [](const std::string& l) { return l.find("skip workflow") != std::string::npos; }),
            12);
}

TEST(CommitTreeTest, AWorkflowRootThatIsALinkIsFollowedAsOnDisk) {
  Fixture fixture;
  fixture.Write("tree/-api/push/build.yaml", "steps: []\n");
  fixture.Link("workflows", "tree");
  fixture.Commit();
  fixture.Sync();
  const Readings readings = ReadBoth(fixture);
  EXPECT_EQ(readings.objects, (Lines{"-api/", "-api/push/", "-api/push/build.yaml = steps: []\n"}));
  EXPECT_EQ(readings.objects, readings.disk);
}

TEST(CommitTreeTest, CheckoutFiltersThatTheAttributesAskForApplyToTheText) {
  Fixture fixture;
  // Attributes of a directory apply below it only; a link's text is filtered by the attributes
  // of the place it leads to.
  fixture.Write("workflows/a/push/.gitattributes", "*.yaml text eol=crlf\nident.yaml ident\n");
  fixture.Write("workflows/a/push/build.yaml", "steps:\n  - name: build\n");
  fixture.Write("workflows/a/push/ident.yaml", "# $Id$\nsteps: []\n");
  fixture.Write("workflows/a/push/plain.yml", "steps: []\n");
  fixture.Write("workflows/b/push/build.yaml", "steps: []\n");
  fixture.Write("shared/.gitattributes", "*.txt text eol=crlf\n");
  fixture.Write("shared/x.txt", "steps: []\n");
  fixture.Link("workflows/b/push/linked.yaml", "../../../shared/x.txt");
  fixture.Commit();
  fixture.Sync();
  const Readings readings = ReadBoth(fixture);
  EXPECT_EQ(readings.objects, readings.disk);
  EXPECT_EQ(
      readings.objects,
      (Lines{"a/", "a/push/", "a/push/build.yaml = steps:\r\n  - name: build\r\n",
             "a/push/ident.yaml = # $Id: " +
                 Git("-C " + fixture.source() + " rev-parse HEAD:workflows/a/push/ident.yaml") +
                 " $\r\nsteps: []\r\n",
             "a/push/plain.yml = steps: []\n", "b/", "b/push/", "b/push/build.yaml = steps: []\n",
             "b/push/linked.yaml = steps: []\r\n"}));
}

TEST(CommitTreeTest, ACommitWithoutWorkflowRootOrNotInTheCloneFails) {
  Fixture fixture;
  fixture.Write("README.md", "nothing here yet\n");
  fixture.Commit();
  fixture.Sync();
  reposync::EnsureGitStarted();
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, fixture.clone().c_str()), 0);
  const reposync::GitRepositoryPtr repo(raw);
  git_oid head;
  ASSERT_EQ(git_reference_name_to_id(&head, repo.get(), "HEAD"), 0);
  auto tree = CommitTree::Open(repo.get(), head);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  auto root = tree.value().OpenRoot();
  ASSERT_FALSE(root.ok());
  EXPECT_TRUE(root.error().IsUnreadable());
  EXPECT_EQ(root.error().message(), "open workflows: no such file or directory");

  git_oid absent;
  ASSERT_EQ(git_oid_fromstr(&absent, std::string(40, 'b').c_str()), 0);
  auto missing = CommitTree::Open(repo.get(), absent);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().IsUnreadable());
  EXPECT_EQ(missing.error().message().rfind("read commit " + std::string(40, 'b') + ": ", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace ciconfig::workflows
