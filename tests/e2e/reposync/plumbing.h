// Trees and commits written with git plumbing (hash-object, mktree, commit-tree, update-ref)
// into a repository, so that a tree may hold any name a hostile or careless upstream could
// push: ".git", "..", names of any length or encoding, links to anywhere. Names that even
// mktree refuses (holding "/") are written with `hash-object --literally`.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace ciconfig::testing::plumbing {

// One entry of a tree: a file, a link or a directory of further entries.
struct Node {
  std::string mode;  // "100644", "100755", "120000" or "040000"
  std::string content;
  std::vector<std::pair<std::string, Node>> entries;  // of a directory
};
using Entries = std::vector<std::pair<std::string, Node>>;

inline Node File(std::string content) { return Node{"100644", std::move(content), {}}; }
inline Node Link(std::string target) { return Node{"120000", std::move(target), {}}; }
inline Node Dir(Entries entries) { return Node{"040000", "", std::move(entries)}; }

// `entries` at `path` ("a/b/c"): directories along it, each holding the next.
inline Entries At(const std::string& path, Entries entries) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    entries = Entries{{*name, Dir(std::move(entries))}};
  }
  return entries;
}

class Writer {
 public:
  explicit Writer(std::string git_dir) : git_dir_(std::move(git_dir)) {}

  std::string Blob(const std::string& content) {
    return Git({"hash-object", "-w", "--stdin"}, content);
  }

  std::string Tree(const Entries& entries) {
    bool literal = false;
    std::string listing;
    std::vector<std::pair<std::string, std::string>> raw;  // sort key, entry
    for (const auto& [name, node] : entries) {
      const std::string id = node.mode == "040000" ? Tree(node.entries) : Blob(node.content);
      if (name.empty() || name.find('/') != std::string::npos) literal = true;
      listing += node.mode + (node.mode == "040000" ? " tree " : " blob ") + id + "\t" + name;
      listing += '\0';
      raw.emplace_back(node.mode == "040000" ? name + "/" : name,
                       (node.mode == "040000" ? "40000" : node.mode) + " " + name +
                           std::string(1, '\0') + Binary(id));
    }
    if (!literal) return Git({"mktree", "-z"}, listing);
    std::sort(raw.begin(), raw.end());
    std::string object;
    for (const auto& entry : raw) object += entry.second;
    return Git({"hash-object", "-t", "tree", "--literally", "-w", "--stdin"}, object);
  }

  // A commit of `entries`, with `parent` when given.
  std::string Commit(const Entries& entries, const std::string& parent = "") {
    std::vector<std::string> args = {"commit-tree", "-m", "plumbing", Tree(entries)};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    return Git(args, "");
  }

  // Points `branch` (of a bare repository) at `commit`.
  void SetBranch(const std::string& commit, const std::string& branch = "main") {
    Git({"update-ref", "refs/heads/" + branch, commit}, "");
  }

 private:
  static std::string Binary(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
  }

  std::string Git(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"git", "--git-dir", git_dir_});
    const RunResult run = Run(args,
                              {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_AUTHOR_NAME", "Test"},
                               {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                               {"GIT_COMMITTER_NAME", "Test"},
                               {"GIT_COMMITTER_EMAIL", "test@example.invalid"}},
                              std::chrono::seconds(30), "", input);
    EXPECT_EQ(run.status, 0) << args[3] << ": " << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string git_dir_;
};

}  // namespace ciconfig::testing::plumbing
