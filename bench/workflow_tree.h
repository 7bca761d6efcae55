// The large workflow tree that the scan and check benchmarks share: 2,000 suffixes x 5 actions
// (named after pipeline events) x 10 workflow files of 2 KB (100,000 files, about 200 MB),
// each a valid workflow. Generated under /tmp and removed at the end, or, when
// CICONFIG_SCAN_BENCH_DIR names a directory, written there and kept for later runs.
// Single-threaded; for the benchmark programs only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ciconfig::bench {

inline constexpr int kSuffixes = 2000;
inline constexpr int kFiles = 10;
inline constexpr size_t kFileSize = 2048;
inline constexpr const char* kActions[] = {"push", "pull_request", "tag", "release", "manual"};

struct WorkflowTree {
  std::string root;       // the workflow tree, "<work tree>/workflows"
  bool keep = false;      // the tree outlives the run
  size_t text_bytes = 0;  // sum of the workflow files' sizes
  size_t files = 0;

  std::string work_tree() const { return std::filesystem::path(root).parent_path(); }
};

// A workflow of steps, padded with a comment to exactly kFileSize bytes.
inline std::string FileText(int s, int a, int f) {
  std::string text = "# workflow " + std::to_string(s) + "/" + std::to_string(a) + "/" +
                     std::to_string(f) + "\nsteps:\n";
  for (;;) {
    const std::string step =
        "  - name: step " + std::to_string(text.size()) + "\n    commands: [make]\n";
    if (text.size() + step.size() + 2 > kFileSize) break;
    text += step;
  }
  text += '#';
  text.append(kFileSize - text.size() - 1, '-');
  text += '\n';
  return text;
}

inline WorkflowTree GenerateTree() {
  WorkflowTree tree;
  if (const char* keep = std::getenv("CICONFIG_SCAN_BENCH_DIR"); keep != nullptr && *keep) {
    tree.keep = true;
    tree.root = std::string(keep) + "/workflows";
  } else {
    char templ[] = "/tmp/ciconfig-scan-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    tree.root = std::string(templ) + "/workflows";
  }
  const bool exists = std::filesystem::exists(tree.root + "/complete");
  for (int s = 0; s < kSuffixes; ++s) {
    for (int a = 0; a < static_cast<int>(std::size(kActions)); ++a) {
      const std::string dir = tree.root + "/suffix-" + std::to_string(s) + "/" + kActions[a];
      if (!exists) std::filesystem::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        const std::string text = FileText(s, a, f);
        std::ofstream(dir + "/workflow-" + std::to_string(f) + ".yaml", std::ios::binary) << text;
        tree.text_bytes += text.size();
        ++tree.files;
      }
    }
  }
  std::ofstream(tree.root + "/complete") << "";  // a root-level file, ignored by the scan
  return tree;
}

// Reads every file of the tree once, so that the page cache holds it for every contender.
inline int CatEverything(const WorkflowTree& tree) {
  const std::string command = "find '" + tree.root + "' -type f -print0 | xargs -0 cat > /dev/null";
  return std::system(command.c_str());
}

inline void RemoveTree(const WorkflowTree& tree) {
  if (!tree.keep) std::filesystem::remove_all(tree.work_tree());
}

}  // namespace ciconfig::bench
