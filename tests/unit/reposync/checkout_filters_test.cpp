// When a checkout may skip content filters: only when no attribute source and no autocrlf
// setting exists anywhere libgit2 looks, and the clone holds nothing yet.
#include "reposync/checkout_filters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_servers.h"
#include "reposync/git_support.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

using reposync::ContentFiltersMayApply;

// Points libgit2's global, XDG and system search paths at empty directories of the test,
// and restores them afterwards.
class SearchPaths {
 public:
  explicit SearchPaths(const std::string& root) : root_(root) {
    for (git_config_level_t level : kLevels) {
      git_buf buf = GIT_BUF_INIT;
      git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf);
      saved_.emplace_back(buf.ptr ? buf.ptr : "", buf.size);
      git_buf_dispose(&buf);
      MakeDirs(Dir(level));
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, Dir(level).c_str());
    }
  }
  ~SearchPaths() {
    for (size_t i = 0; i < std::size(kLevels); ++i) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, kLevels[i], saved_[i].c_str());
    }
  }
  std::string Dir(git_config_level_t level) const {
    return root_ + "/level" + std::to_string(static_cast<int>(level));
  }

 private:
  static constexpr git_config_level_t kLevels[] = {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG,
                                                   GIT_CONFIG_LEVEL_SYSTEM};
  std::string root_;
  std::vector<std::string> saved_;
};

struct Case {
  std::string name;
  std::vector<std::string> committed;  // paths in the commit to check out
  std::function<void(const std::string& clone, const SearchPaths& paths)> prepare;
  bool may_apply;
};

TEST(ContentFiltersTest, SkippedOnlyWhenNothingCanConvert) {
  reposync::EnsureGitStarted();
  auto nothing = [](const std::string&, const SearchPaths&) {};
  const std::vector<Case> cases = {
      {"nothing anywhere", {"workflows/lib/push/a.yaml"}, nothing, false},
      {"core.autocrlf false",
       {"a.yaml"},
       [](const std::string& clone, const SearchPaths&) {
         Git("-C " + clone + " config core.autocrlf false");
       },
       false},
      {".gitattributes deep in the commit",
       {"a.yaml", "workflows/lib/push/.gitattributes"},
       nothing,
       true},
      {"a directory named .GitAttributes", {"a.yaml", "x/.GitAttributes/b"}, nothing, true},
      {"core.autocrlf true",
       {"a.yaml"},
       [](const std::string& clone, const SearchPaths&) {
         Git("-C " + clone + " config core.autocrlf true");
       },
       true},
      {"core.autocrlf input in the global file",
       {"a.yaml"},
       [](const std::string&, const SearchPaths& paths) {
         WriteFile(paths.Dir(GIT_CONFIG_LEVEL_GLOBAL) + "/.gitconfig",
                   "[core]\n\tautocrlf = input\n");
       },
       true},
      {"core.attributesFile naming a missing file",
       {"a.yaml"},
       [](const std::string& clone, const SearchPaths&) {
         Git("-C " + clone + " config core.attributesFile /nonexistent");
       },
       true},
      {"info/attributes",
       {"a.yaml"},
       [](const std::string& clone, const SearchPaths&) {
         WriteFile(clone + "/.git/info/attributes", "* text\n");
       },
       true},
      {"user attributes file",
       {"a.yaml"},
       [](const std::string&, const SearchPaths& paths) {
         WriteFile(paths.Dir(GIT_CONFIG_LEVEL_XDG) + "/attributes", "* text\n");
       },
       true},
      {"system attributes file",
       {"a.yaml"},
       [](const std::string&, const SearchPaths& paths) {
         WriteFile(paths.Dir(GIT_CONFIG_LEVEL_SYSTEM) + "/gitattributes", "* text\n");
       },
       true},
      {"a file already in the work tree",
       {"a.yaml"},
       [](const std::string& clone, const SearchPaths&) {
         WriteFile(clone + "/notes.txt", "local\n");
       },
       true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    SearchPaths paths(tmp / "search");
    const std::string source = tmp / "source";
    Git("init -q -b main " + source);
    for (const std::string& path : c.committed) {
      MakeDirs(std::filesystem::path(source + "/" + path).parent_path());
      WriteFile(source + "/" + path, "text\n");
    }
    Git("-C " + source + " add -A");
    Git("-C " + source + " commit -q -m c");
    const std::string clone = tmp / "clone";
    Git("init -q -b master " + clone);
    Git("-C " + clone + " fetch -q " + source + " main");
    c.prepare(clone, paths);

    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_open(&repo, clone.c_str()), 0);
    reposync::GitRepositoryPtr owned(repo);
    git_object* tree = nullptr;
    ASSERT_EQ(git_revparse_single(&tree, repo, "FETCH_HEAD^{tree}"), 0);
    Result<bool> may_apply = ContentFiltersMayApply(repo, reinterpret_cast<const git_tree*>(tree));
    git_object_free(tree);
    ASSERT_TRUE(may_apply.ok()) << may_apply.error().message();
    EXPECT_EQ(may_apply.value(), c.may_apply);
  }
}

}  // namespace
}  // namespace ciconfig::testing
