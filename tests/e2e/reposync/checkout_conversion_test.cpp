// The work tree that `ciconfig sync` checks out is byte for byte what the git CLI checks
// out of the same repository under the same settings: end-of-line conversion and ident
// expansion from .gitattributes at any depth, info/attributes, an untracked .gitattributes,
// the user's attributes file, and core.autocrlf in the user's or the repository's
// configuration; and where nothing asks for a conversion, the blobs unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "git_servers.h"
#include "support.h"

namespace ciconfig::testing {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// Every file below `dir` outside `.git`, with its bytes.
Files WorkTree(const std::string& dir) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
  }
  return files;
}

const Files& CommittedFiles() {
  static const Files files = {
      {"workflows/lib/push/build.yaml", "one\ntwo\n"},
      {"workflows/lib/push/id.yaml", "$Id$\n"},
      {"workflows/lib/tag/crlf.yml", "kept\r\nas is\r\n"},
      {"data/blob.bin", std::string("\0\x01\n\x02\n", 5)},
  };
  return files;
}

struct Case {
  std::string name;
  Files committed;  // besides CommittedFiles()
  Files home;       // files below $HOME; "HOME" in a text stands for its path
  // Run in a clone made by `git init` and `git remote add` before the first pull; empty for
  // a first sync into a directory that does not exist yet, compared with `git clone`.
  std::function<void(const std::string& dir, const EnvChanges& env)> prepare;
  std::set<std::string> converted;  // the files whose bytes differ from their blobs
};

std::string ReplaceHome(std::string text, const std::string& home) {
  for (size_t at = text.find("HOME"); at != std::string::npos; at = text.find("HOME", at)) {
    text.replace(at, 4, home);
    at += home.size();
  }
  return text;
}

void InitClone(const std::string& dir, const std::string& url, const EnvChanges& env) {
  Shell("git init -q -b master " + dir + " && git -C " + dir + " remote add origin " + url, env);
}

TEST(CheckoutConversionTest, WorkTreeMatchesTheGitCli) {
  const std::vector<Case> cases = {
      {"no attributes", {}, {}, nullptr, {}},
      {"eol=crlf at the top",
       {{".gitattributes", "*.yaml eol=crlf\n"}},
       {},
       nullptr,
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"eol=crlf three levels down",
       {{"workflows/lib/push/.gitattributes", "build.yaml eol=crlf\n"}},
       {},
       nullptr,
       {"workflows/lib/push/build.yaml"}},
      {"text with core.eol",
       {{"workflows/.gitattributes", "*.yaml text\n"}},
       {{".gitconfig", "[core]\n\teol = crlf\n"}},
       nullptr,
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"core.eol without attributes", {}, {{".gitconfig", "[core]\n\teol = crlf\n"}}, nullptr, {}},
      {"ident",
       {{".gitattributes", "id.yaml ident\n"}},
       {},
       nullptr,
       {"workflows/lib/push/id.yaml"}},
      {"binary and -text", {{".gitattributes", "*.yaml -text\n*.bin binary\n"}}, {}, nullptr, {}},
      {"core.autocrlf true",
       {},
       {{".gitconfig", "[core]\n\tautocrlf = true\n"}},
       nullptr,
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"core.autocrlf input", {}, {{".gitconfig", "[core]\n\tautocrlf = input\n"}}, nullptr, {}},
      {"user attributes file",
       {},
       {{".config/git/attributes", "*.yaml eol=crlf\n"}},
       nullptr,
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"core.attributesFile",
       {},
       {{".gitconfig", "[core]\n\tattributesFile = HOME/attrs\n"}, {"attrs", "*.yaml ident\n"}},
       nullptr,
       {"workflows/lib/push/id.yaml"}},
      {"info/attributes",
       {},
       {},
       [](const std::string& dir, const EnvChanges&) {
         WriteFile(dir + "/.git/info/attributes", "*.yaml eol=crlf\n");
       },
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"untracked .gitattributes",
       {},
       {},
       [](const std::string& dir, const EnvChanges&) {
         WriteFile(dir + "/.gitattributes", "*.yaml eol=crlf\n");
       },
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
      {"core.autocrlf in the repository",
       {},
       {},
       [](const std::string& dir, const EnvChanges& env) {
         Shell("git -C " + dir + " config core.autocrlf true", env);
       },
       {"workflows/lib/push/build.yaml", "workflows/lib/push/id.yaml"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string home = tmp / "home";
    MakeDirs(home);
    for (const auto& [path, text] : c.home) {
      MakeDirs(fs::path(home + "/" + path).parent_path());
      WriteFile(home + "/" + path, ReplaceHome(text, home));
    }
    const EnvChanges env = {{"HOME", home},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"GIT_CONFIG_GLOBAL", std::nullopt},
                            {"PLUGIN_DEBUG", std::nullopt}};

    UpstreamRepo upstream(tmp.path());
    std::map<std::string, std::optional<std::string>> commit(CommittedFiles().begin(),
                                                             CommittedFiles().end());
    commit.insert(c.committed.begin(), c.committed.end());
    upstream.Commit(commit);

    const std::string ours = tmp / "ours";
    const std::string theirs = tmp / "theirs";
    if (c.prepare) {
      for (const std::string& dir : {ours, theirs}) {
        InitClone(dir, upstream.path(), env);
        c.prepare(dir, env);
      }
      Shell("git -C " + theirs + " pull -q origin main", env);
    } else {
      Shell("git clone -q " + upstream.path() + " " + theirs, env);
    }
    RunResult run = testing::Run({BinaryPath(), "sync", "-d", ours, "-r", upstream.path()}, env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const Files expected = WorkTree(theirs);
    EXPECT_EQ(WorkTree(ours), expected);
    // The fixture does what it claims: the git CLI converted exactly the files named.
    for (const auto& [path, blob] : CommittedFiles()) {
      ASSERT_TRUE(expected.count(path)) << path;
      EXPECT_EQ(expected.at(path) != blob, c.converted.count(path) == 1) << path;
    }
    // libgit2 recorded the written files in the index: nothing shows as modified.
    EXPECT_EQ(Shell("git -C " + ours + " status --porcelain --untracked-files=no", env), "");
  }
}

}  // namespace
}  // namespace ciconfig::testing
