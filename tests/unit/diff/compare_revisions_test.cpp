// The comparison of two revisions reads only the directories a change touches; here it is held
// against a reading of both whole trees (every directory scanned, compared and checked) for
// changes that reach a directory's answers from elsewhere: links and their targets, attributes
// files, suffix directories that change kind, the workflow root, name clashes with untouched
// directories, the work tree with files git does not track or ignores.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "diff/answers.h"
#include "diff/clone.h"
#include "diff/diff.h"
#include "git_servers.h"
#include "support.h"
#include "unreadable_files.h"
#include "workflows/cache.h"
#include "workflows/commit_tree.h"
#include "workflows/layout.h"

namespace ciconfig::diff {
namespace {

using testing::Git;
using testing::TempDir;
using Lines = std::vector<std::string>;

// A repository of the git CLI that a test writes, links, removes and commits in.
class Repo {
 public:
  Repo() { Git("init -q -b main " + path()); }
  std::string path() const { return dir_ / "repo"; }
  void Write(const std::string& file, const std::string& content) {
    testing::WriteFile(path() + "/" + file, content);
  }
  void Link(const std::string& file, const std::string& target) {
    const std::filesystem::path link = path() + "/" + file;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  }
  void Remove(const std::string& file) { std::filesystem::remove_all(path() + "/" + file); }
  void Commit() {
    Git("-C " + path() + " add -A");
    Git("-C " + path() + " commit -q --allow-empty -m change");
  }

 private:
  TempDir dir_;
};

// What both whole trees say: every directory whose answers differ and the check errors of the
// newer tree that the older did not have.
struct Everything {
  Lines directories;
  Lines new_errors;
};

Lines Describe(const std::vector<DirectoryChange>& changes) {
  Lines lines;
  for (const DirectoryChange& change : changes) {
    for (const WorkflowChange& workflow : change.workflows) {
      lines.push_back(workflow.path + " " + std::to_string(static_cast<int>(workflow.status)) +
                      "\n" + workflow.diff);
    }
  }
  return lines;
}

Lines Describe(const std::vector<check::Finding>& findings) {
  Lines lines;
  for (const check::Finding& f : findings) lines.push_back(f.path + ": " + f.message);
  return lines;
}

Everything ReadEverything(const Clone& clone, const std::string& path, const std::string& from,
                          const std::string& to) {
  const workflows::CommitTreeOptions options{.display_root = workflows::WorkflowRoot(path),
                                             .work_tree_path = clone.work_tree_path()};
  auto open = [&](const std::string& revision) -> std::unique_ptr<workflows::WalkableDirectory> {
    if (revision.empty()) {
      auto root = check::OpenWorkTree(path);
      EXPECT_TRUE(root.ok()) << root.error().message();
      return std::make_unique<workflows::DiskDirectory>(std::move(root).value());
    }
    auto id = clone.Resolve(revision);
    EXPECT_TRUE(id.ok());
    auto tree = workflows::CommitTree::Open(clone.repo(), id.value(), options);
    EXPECT_TRUE(tree.ok());
    auto root = tree.value().OpenRoot();
    return root.ok() ? std::move(root).value() : nullptr;
  };
  const auto old_root = open(from);
  const auto new_root = open(to);
  auto scan = [](const workflows::WalkableDirectory* root) {
    if (root == nullptr) return workflows::SnapshotBuilder().Finish();
    auto scanned = workflows::ScanWorkflows(*root, cilogger::Discard());
    EXPECT_TRUE(scanned.ok());
    return std::move(scanned).value();
  };
  // Every error by its file and message, the places a message names aside.
  auto errors = [](const workflows::WalkableDirectory* root) {
    std::map<std::string, std::string> found;
    if (root == nullptr) return found;
    auto report = check::CheckTree(*root, 2);
    EXPECT_TRUE(report.ok());
    for (const check::Finding& f : report.value().findings) {
      if (f.severity != check::Severity::kError) continue;
      const std::string key =
          f.path + ": " + std::regex_replace(f.message, std::regex("[0-9]+"), "0");
      found.emplace(key, f.path + ": " + f.message);
    }
    return found;
  };
  Everything everything;
  auto changes = CompareAnswers(*scan(old_root.get()), *scan(new_root.get()));
  EXPECT_TRUE(changes.ok());
  everything.directories = Describe(changes.value());
  const auto old_errors = errors(old_root.get());
  for (const auto& [key, error] : errors(new_root.get())) {
    if (!old_errors.contains(key)) everything.new_errors.push_back(error);
  }
  return everything;
}

constexpr char kWorkflow[] = "steps:\n  - name: build\n";

struct Case {
  std::string name;
  std::function<void(Repo&)> base;
  std::function<void(Repo&)> change;
  // Compare with the work tree instead of a commit of the change.
  bool work_tree = false;
  bool differs = true;
};

TEST(CompareRevisionsTest, ReadsWhatAChangeTouchesAndFindsWhatReadingEverythingFinds) {
  const Case cases[] = {
      {"a workflow changed, one added in a new suffix directory, one removed",
       [](Repo& r) {
         r.Write("workflows/-api/push/build.yaml", kWorkflow);
         r.Write("workflows/web/push/site.yaml", kWorkflow);
         r.Write("workflows/web/tag/release.yaml", kWorkflow);
       },
       [](Repo& r) {
         r.Write("workflows/-api/push/build.yaml", "steps:\n  - name: build and test\n");
         r.Write("workflows/new/push/x.yml", kWorkflow);
         r.Remove("workflows/web/tag/release.yaml");
       }},
      {"the target of a workflow link outside the workflows changes",
       [](Repo& r) {
         r.Write("shared/common.yaml", kWorkflow);
         r.Link("workflows/a/push/common.yaml", "../../../shared/common.yaml");
         r.Write("workflows/b/push/other.yaml", kWorkflow);
       },
       [](Repo& r) { r.Write("shared/common.yaml", "steps:\n  - name: changed\n"); }},
      {"a directory link on the way to a workflow is pointed elsewhere",
       [](Repo& r) {
         r.Write("shared/v1/x.yaml", kWorkflow);
         r.Write("shared/v2/x.yaml", "steps:\n  - name: v2\n");
         r.Link("shared/current", "v1");
         r.Link("workflows/a/push/x.yaml", "../../../shared/current/x.yaml");
       },
       [](Repo& r) { r.Link("shared/current", "v2"); }},
      {"a workflow link's target is removed",
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", kWorkflow);
         r.Link("workflows/b/tag/same.yaml", "../../a/push/build.yaml");
       },
       [](Repo& r) { r.Remove("workflows/a/push/build.yaml"); }},
      {"attributes added to an action directory convert line ends",
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", kWorkflow);
         r.Write("workflows/a/tag/build.yaml", kWorkflow);
       },
       [](Repo& r) { r.Write("workflows/a/push/.gitattributes", "*.yaml text eol=crlf\n"); }},
      {"attributes of a link target's directory convert its line ends",
       [](Repo& r) {
         r.Write("shared/x.txt", kWorkflow);
         r.Link("workflows/a/push/x.yaml", "../../../shared/x.txt");
       },
       [](Repo& r) { r.Write("shared/.gitattributes", "*.txt text eol=crlf\n"); }},
      {"a suffix directory becomes a file, a file becomes a suffix directory",
       [](Repo& r) {
         r.Write("workflows/web/push/site.yaml", kWorkflow);
         r.Write("workflows/api", "not a directory\n");
       },
       [](Repo& r) {
         r.Remove("workflows/web");
         r.Write("workflows/web", "now a file\n");
         r.Remove("workflows/api");
         r.Write("workflows/api/push/build.yaml", kWorkflow);
       }},
      {"a workflow that clashes by name with one of a directory left as it was",
       [](Repo& r) {
         r.Write("workflows/-api/push/build.yaml", kWorkflow);
         r.Write("workflows/my-api/push/deploy.yaml", kWorkflow);
       },
       [](Repo& r) {
         r.Write("workflows/api/push/build.yml.yaml", kWorkflow);
         r.Write("workflows/my-api/push/build.yml", kWorkflow);
         r.Write("workflows/i/push/build.yaml", kWorkflow);
       }},
      {"a clash and a broken workflow that were there before are no new errors",
       [](Repo& r) {
         r.Write("workflows/-api/push/build.yaml", kWorkflow);
         r.Write("workflows/api/push/build.yaml", kWorkflow);
         r.Write("workflows/api/push/broken.yaml", "steps: [\n");
       },
       [](Repo& r) {
         r.Write("workflows/api/push/lint.yaml", kWorkflow);
         // The parser's message names the line it stops at, which moves down.
         r.Write("workflows/api/push/broken.yaml", "# a comment above\nsteps: [\n");
       }},
      {"an action directory named after no event, and a workflow too large to serve",
       [](Repo& r) { r.Write("workflows/web/push/site.yaml", kWorkflow); },
       [](Repo& r) {
         r.Write("workflows/web/Push/site.yaml", kWorkflow);
         r.Write("workflows/web/push/big.yaml",
                 testing::WorkflowOfSize(workflows::kMaxWorkflowSize + 1));
       }},
      {"the workflow root becomes a link to another directory",
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", kWorkflow);
         r.Write("tree/a/push/build.yaml", "steps:\n  - name: other\n");
         r.Write("tree/b/push/lint.yaml", kWorkflow);
       },
       [](Repo& r) {
         r.Remove("workflows");
         r.Link("workflows", "tree");
       }},
      {"the first workflows of a repository that had none",
       [](Repo& r) { r.Write("README.md", "soon\n"); },
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", kWorkflow);
         r.Write("workflows/a/push/broken.yaml", "a: [\n");
       }},
      {"the work tree, with changed, untracked and ignored files",
       [](Repo& r) {
         r.Write(".gitignore", "*.local.yaml\n");
         r.Write("workflows/a/push/build.yaml", kWorkflow);
       },
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", "# nonotify\n" + std::string(kWorkflow));
         r.Write("workflows/b/push/untracked.yaml", kWorkflow);
         r.Write("workflows/c/tag/mine.local.yaml", kWorkflow);
       },
       /*work_tree=*/true},
      {"changes that serve the same: a mode, a file that is no workflow, an empty directory",
       [](Repo& r) {
         r.Write("workflows/a/push/build.yaml", kWorkflow);
         r.Write("docs/readme.md", "x\n");
       },
       [](Repo& r) {
         ::chmod((r.path() + "/workflows/a/push/build.yaml").c_str(), 0755);
         r.Write("workflows/a/push/notes.txt", "x\n");
         r.Write("docs/readme.md", "y\n");
       },
       /*work_tree=*/false, /*differs=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    c.base(repo);
    repo.Commit();
    c.change(repo);
    if (!c.work_tree) repo.Commit();
    auto clone = Clone::Open(repo.path());
    ASSERT_TRUE(clone.ok()) << clone.error().message();
    DiffOptions options;
    options.Path = repo.path();
    options.From = c.work_tree ? "HEAD" : "HEAD~1";
    options.To = c.work_tree ? "" : "HEAD";
    auto report = CompareRevisions(clone.value(), options, std::nullopt);
    ASSERT_TRUE(report.ok()) << report.error().message();
    const Everything everything =
        ReadEverything(clone.value(), repo.path(), options.From, options.To);
    EXPECT_EQ(Describe(report.value().directories), everything.directories);
    EXPECT_EQ(Describe(report.value().new_errors), everything.new_errors);
    EXPECT_EQ(report.value().differs(), c.differs);
  }
}

}  // namespace
}  // namespace ciconfig::diff
