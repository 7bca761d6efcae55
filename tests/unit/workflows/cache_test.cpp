#include "workflows/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "support.h"
#include "unreadable_files.h"

namespace ciconfig::workflows {
namespace {

using ciconfig::testing::LogCapture;
using ciconfig::testing::MakeDirs;
using ciconfig::testing::TempDir;
using ciconfig::testing::WriteFile;
using Names = std::vector<std::string>;

// A workflow in the layout the notification step was made for, which places it without a word.
std::string Wf(const std::string& name) { return "steps:\n  - name: " + name + "\n"; }

void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(WorkflowsTest, EmptyBeforeTheFirstScan) {
  Workflows workflows;
  EXPECT_EQ(workflows.GetVersion(), 0);
  EXPECT_EQ(workflows.ListSuffx(), Names{});
  EXPECT_EQ(workflows.ListAction("api"), Names{});
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "build.yaml"), "");
  ASSERT_NE(workflows.Snapshot(), nullptr);
  EXPECT_EQ(workflows.Snapshot()->suffix_count(), 0u);
}

TEST(WorkflowsTest, ScanKeepsWorkflowFilesOnlyAndLogsEachStep) {
  TempDir dir;
  const std::string root = dir / "workflows";
  WriteFile(root + "/README.md", "root-level file");
  WriteFile(root + "/api/notes.txt", "suffix-level file");
  WriteFile(root + "/api/push/build.yaml", "steps: [build]\n");
  WriteFile(root + "/api/push/build.yml", "yml\r\n");
  WriteFile(root + "/api/push/.yml", "");
  WriteFile(root + "/api/push/build.YAML", "wrong case");
  WriteFile(root + "/api/push/build.yaml.bak", "backup");
  WriteFile(root + "/api/push/notes.txt", "notes");
  WriteFile(root + "/api/push/sub.yaml/inner.yaml", "nested too deep");
  WriteFile(dir / "outside.yaml", "read through the link");
  Symlink(dir / "outside.yaml", root + "/api/push/link.yaml");
  MakeDirs(root + "/api/tag");
  Symlink(root + "/api/push", root + "/api/linked-action");
  MakeDirs(root + "/empty");
  Symlink(root + "/api", root + "/linked-suffix");

  Workflows workflows;
  LogCapture log;
  const Error err = workflows.ReadAll(root);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(workflows.GetVersion(), 1);
  EXPECT_EQ(workflows.ListSuffx(), (Names{"api", "empty"}));
  EXPECT_EQ(workflows.ListAction("api"), (Names{"push", "tag"}));
  EXPECT_EQ(workflows.ListAction("empty"), Names{});
  EXPECT_EQ(workflows.ListWorkflow("api", "push"),
            (Names{".yml", "build.yaml", "build.yml", "link.yaml"}));
  EXPECT_EQ(workflows.ListWorkflow("api", "tag"), Names{});
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "build.yaml"), "steps: [build]\n");
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "build.yml"), "yml\r\n");
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "link.yaml"), "read through the link");
  EXPECT_EQ(workflows.ListAction("missing"), Names{});
  EXPECT_EQ(workflows.ListWorkflow("api", "missing"), Names{});
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "notes.txt"), "");

  const std::string at = " suffix=api action=push workflow=";
  const Names want = {
      "INFO read all workflows root_dir=" + root,
      "DEBUG list suffix suffix=api",
      "DEBUG list action suffix=api action=push",
      "DEBUG list workflow" + at + ".yml",
      "DEBUG update workflow" + at + ".yml content=",
      "DEBUG list workflow" + at + "build.YAML",
      "DEBUG list workflow" + at + "build.yaml",
      "DEBUG update workflow" + at + "build.yaml content=steps: [build]\n",
      "DEBUG list workflow" + at + "build.yaml.bak",
      "DEBUG list workflow" + at + "build.yml",
      "DEBUG update workflow" + at + "build.yml content=yml\r\n",
      "DEBUG list workflow" + at + "link.yaml",
      "DEBUG update workflow" + at + "link.yaml content=read through the link",
      "DEBUG list workflow" + at + "notes.txt",
      "DEBUG list action suffix=api action=tag",
      "DEBUG list suffix suffix=empty",
      // Texts that are no workflows keep the step after them, and say why.
      "WARN notification step appended to the end of the workflow" + at +
          ".yml reason=the workflow has no top-level steps collection",
      "WARN notification step appended to the end of the workflow" + at +
          "build.yaml reason=the workflow's steps are written in flow form ([...] or {...})",
      "WARN notification step appended to the end of the workflow" + at +
          "build.yml reason=the workflow has no top-level steps collection",
      "WARN notification step appended to the end of the workflow" + at +
          "link.yaml reason=the workflow has no top-level steps collection",
      "INFO workflows cache has been updated",
      // A tree that is no clone names no commit.
      "INFO serving workflows revision= cache_version=1 workflows=4",
  };
  EXPECT_EQ(log.Lines(), want);
}

// First scan of a small tree; the tests below change it on disk and scan again.
class RescanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ + "/api/push/build.yaml", Wf("old build"));
    WriteFile(root_ + "/api/push/deploy.yml", Wf("old deploy"));
    WriteFile(root_ + "/api/tag/release.yaml", Wf("old release"));
    WriteFile(root_ + "/web/push/site.yaml", Wf("old site"));
    const Error err = workflows_.ReadAll(root_);
    ASSERT_FALSE(err) << err.message();
  }

  TempDir dir_;
  const std::string root_ = dir_ / "workflows";
  Workflows workflows_;
};

TEST_F(RescanTest, RescanReplacesTheTreeAsAWhole) {
  WriteFile(root_ + "/api/push/build.yaml", Wf("new build"));
  ASSERT_EQ(std::remove((root_ + "/api/push/deploy.yml").c_str()), 0);
  ciconfig::testing::Shell("rm -r '" + root_ + "/api/tag' '" + root_ + "/web'");
  WriteFile(root_ + "/api/push/added.yaml", Wf("added"));

  const Error err = workflows_.ReadAll(root_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(workflows_.GetVersion(), 2);
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "build.yaml"), Wf("new build"));
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "added.yaml"), Wf("added"));
  // A workflow deleted from the repository is no longer served, nor are removed directories.
  EXPECT_EQ(workflows_.ListWorkflow("api", "push"), (Names{"added.yaml", "build.yaml"}));
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "deploy.yml"), "");
  EXPECT_EQ(workflows_.ListSuffx(), (Names{"api"}));
  EXPECT_EQ(workflows_.ListAction("api"), (Names{"push"}));
  EXPECT_EQ(workflows_.GetWorkflow("api", "tag", "release.yaml"), "");
  EXPECT_EQ(workflows_.GetWorkflow("web", "push", "site.yaml"), "");
}

TEST_F(RescanTest, MissingRootFailsUnloggedAndKeepsTheTree) {
  const auto before = workflows_.Snapshot();
  ASSERT_EQ(std::rename(root_.c_str(), (dir_ / "moved").c_str()), 0);

  LogCapture log;
  const Error err = workflows_.ReadAll(root_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + root_ + ": no such file or directory");
  EXPECT_EQ(workflows_.GetVersion(), 2);
  EXPECT_EQ(log.Lines(), Names{"INFO read all workflows root_dir=" + root_});
  EXPECT_EQ(workflows_.Snapshot(), before);
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "build.yaml"), Wf("old build"));
}

// A workflow file that cannot be read, whatever the reason, is skipped with one warning naming
// it and the reason; the rest of the tree is read and published, so one bad commit stops
// nothing.
TEST_F(RescanTest, UnreadableWorkflowsAreSkippedWithOneWarningEach) {
  const std::string push = root_ + "/api/push";
  WriteFile(push + "/build.yaml", Wf("new build"));
  const std::vector<ciconfig::testing::UnreadableFile> files =
      ciconfig::testing::MakeUnreadableFiles(push);
  ciconfig::testing::FifoGuard guard({push + "/fifo.yaml"});

  LogCapture log(cilogger::kWarn);
  const Error err = workflows_.ReadAll(root_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(guard.released()) << "the scan blocked opening a FIFO";
  EXPECT_EQ(workflows_.GetVersion(), 2);
  EXPECT_EQ(workflows_.ListWorkflow("api", "push"),
            (Names{"build.yaml", "chain-40.yaml", "deploy.yml", "largest.yaml"}));
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "build.yaml"), Wf("new build"));
  EXPECT_EQ(workflows_.GetWorkflow("api", "push", "largest.yaml").size(),
            ciconfig::testing::kLargestWorkflow);
  EXPECT_EQ(workflows_.GetWorkflow("api", "tag", "release.yaml"), Wf("old release"));
  EXPECT_EQ(workflows_.GetWorkflow("web", "push", "site.yaml"), Wf("old site"));
  Names warnings;
  for (const auto& file : files) {
    warnings.push_back("WARN skip workflow file suffix=api action=push workflow=" + file.name +
                       " error=" + file.operation + " " + push + "/" + file.name + ": " +
                       file.reason);
  }
  EXPECT_EQ(log.Lines(), warnings);
}

// A workflow link that leads out of the work tree is skipped with a warning of its own; the
// rest of the tree, links that stay inside included, is served as before.
TEST(WorkflowsTest, LinksLeavingTheWorkTreeAreSkippedWithAWarning) {
  TempDir dir;
  TempDir outside;
  const std::string root = dir / "workflows";
  WriteFile(outside / "secret.txt", "SECRET-MARKER");
  WriteFile(dir / ".git/config", "SECRET-MARKER");
  WriteFile(root + "/api/push/build.yaml", Wf("build"));
  WriteFile(root + "/api/tag/release.yaml", Wf("release"));
  Symlink("../tag/release.yaml", root + "/api/push/a-shared.yaml");
  Symlink("/proc/self/environ", root + "/api/push/b-environ.yaml");
  Symlink(outside / "secret.txt", root + "/api/push/c-secret.yaml");
  Symlink("../../../.git/config", root + "/api/push/d-git.yaml");
  Symlink("b-environ.yaml", root + "/api/push/e-chain.yaml");

  Workflows workflows;
  LogCapture log(cilogger::kWarn);
  const Error err = workflows.ReadAll(root);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(workflows.ListWorkflow("api", "push"), (Names{"a-shared.yaml", "build.yaml"}));
  EXPECT_EQ(workflows.GetWorkflow("api", "push", "a-shared.yaml"), Wf("release"));
  EXPECT_EQ(workflows.GetWorkflow("api", "tag", "release.yaml"), Wf("release"));
  const std::string at = " suffix=api action=push workflow=";
  const std::string open = " error=open " + root + "/api/push/";
  const std::string out = ": link target lies outside the work tree";
  EXPECT_EQ(log.Lines(),
            (Names{
                "WARN skip workflow link" + at + "b-environ.yaml" + open + "b-environ.yaml" + out,
                "WARN skip workflow link" + at + "c-secret.yaml" + open + "c-secret.yaml" + out,
                "WARN skip workflow link" + at + "d-git.yaml" + open + "d-git.yaml" +
                    ": link target lies inside the .git directory",
                "WARN skip workflow link" + at + "e-chain.yaml" + open + "e-chain.yaml" + out,
            }));
  const auto snapshot = workflows.Snapshot();
  for (size_t f = 0; f < snapshot->file_count(); ++f) {
    EXPECT_EQ(snapshot->content(f).find("SECRET-MARKER"), std::string_view::npos);
  }
}

// Runs `body` in a child process without the capabilities that let root ignore file
// permissions, so that a directory of mode 000 cannot be opened even when the tests run as
// root. Failures of the child fail the test.
void RunWithoutPermissionOverride(const std::function<void()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(90);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header, data) != 0) _exit(91);
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A suffix or action directory, or a workflow file, that the service may not open is skipped
// with a warning, and the rest of the tree is served.
TEST(WorkflowsTest, DirectoriesAndFilesWithoutPermissionAreSkippedWithAWarning) {
  TempDir dir;
  const std::string root = dir / "workflows";
  struct Case {
    std::string locked;  // below the root; mode 000
    Names suffixes;
    Names api_actions;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"api", {"web"}, {}, "WARN skip workflow directory suffix=api error=open " + root + "/api"},
      {"api/push",
       {"api", "web"},
       {"tag"},
       "WARN skip workflow directory suffix=api action=push error=open " + root + "/api/push"},
      {"api/push/build.yaml",
       {"api", "web"},
       {"push", "tag"},
       "WARN skip workflow file suffix=api action=push workflow=build.yaml error=open " + root +
           "/api/push/build.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked);
    ciconfig::testing::Shell("rm -rf '" + root + "'");
    WriteFile(root + "/api/push/build.yaml", Wf("build"));
    WriteFile(root + "/api/tag/release.yaml", Wf("release"));
    WriteFile(root + "/web/push/site.yaml", Wf("site"));
    const std::string locked = root + "/" + c.locked;
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    RunWithoutPermissionOverride([&] {
      Workflows workflows;
      LogCapture log(cilogger::kWarn);
      const Error err = workflows.ReadAll(root);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(log.Lines(), Names{c.warning + ": permission denied"});
      EXPECT_EQ(workflows.ListSuffx(), c.suffixes);
      EXPECT_EQ(workflows.ListAction("api"), c.api_actions);
      EXPECT_EQ(workflows.GetWorkflow("web", "push", "site.yaml"), Wf("site"));
      EXPECT_EQ(workflows.GetVersion(), 1);
    });
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  }
}

// Running short of descriptors is the process's failure, not the tree's: the scan fails as a
// whole instead of serving a tree with parts left out. Each case leaves the scan a few free
// descriptors, so that it runs out at another step.
TEST(WorkflowsTest, RunningOutOfDescriptorsFailsTheScanInsteadOfSkipping) {
  TempDir dir;
  const std::string root = dir / "workflows";
  WriteFile(root + "/api/push/build.yaml", Wf("build"));
  WriteFile(root + "/api/tag/release.yaml", Wf("release"));
  bool failed_somewhere = false;
  bool succeeded_somewhere = false;
  for (int free_descriptors = 0; free_descriptors <= 8; ++free_descriptors) {
    SCOPED_TRACE(free_descriptors);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // 0: the scan failed; 1: it read the whole tree; anything else: a fault.
      Workflows workflows;
      LogCapture log(cilogger::kWarn);
      rlimit limit{256, 256};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(90);
      std::vector<int> held;
      for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
      if (errno != EMFILE || held.size() < static_cast<size_t>(free_descriptors)) _exit(91);
      for (int i = 0; i < free_descriptors; ++i) close(held[held.size() - 1 - i]);
      const Error err = workflows.ReadAll(root);
      for (const std::string& line : log.Lines()) {
        if (line.starts_with("WARN")) _exit(92);
      }
      if (err) _exit(err.message().ends_with(": too many open files") ? 0 : 93);
      const bool whole = workflows.GetWorkflow("api", "push", "build.yaml") == Wf("build") &&
                         workflows.GetWorkflow("api", "tag", "release.yaml") == Wf("release");
      _exit(whole ? 1 : 94);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1) << "child status " << WEXITSTATUS(status);
    (WEXITSTATUS(status) == 0 ? failed_somewhere : succeeded_somewhere) = true;
  }
  EXPECT_TRUE(failed_somewhere);
  EXPECT_TRUE(succeeded_somewhere);
}

// The clone's .git directory is never part of the workflow tree, even when the root is a link
// to the work tree itself.
TEST(WorkflowsTest, TheGitDirectoryIsNeverASuffixOrAction) {
  TempDir dir;
  WriteFile(dir / ".git/push/config.yaml", "[core]");
  WriteFile(dir / "ci/push/build.yaml", "build");
  WriteFile(dir / "ci/.git/head.yaml", "ref");
  Symlink(".", dir / "workflows");
  Workflows workflows;
  const Error err = workflows.ReadAll(dir / "workflows");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(workflows.ListSuffx(), Names{"ci"});
  EXPECT_EQ(workflows.ListAction("ci"), Names{"push"});
  EXPECT_EQ(workflows.GetWorkflow("ci", "push", "build.yaml"), "build");
}

}  // namespace
}  // namespace ciconfig::workflows
