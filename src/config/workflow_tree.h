// The workflow tree on disk (workflows/suffix/action/file): its root path, the workflow-file
// name rule, and the two file-system reads the cache scan and the listing command share.
// Errors name the operation and the path ("open /x/workflows: no such file or directory").
// Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ciconfig::config {

// The root of the workflow tree: the data directory joined with "workflows", cleaned.
std::string WorkflowRoot(std::string_view data_dir);

// True for a name ending in ".yaml" or ".yml" (case-sensitive; ".yml" alone qualifies).
bool IsWorkflowFileName(std::string_view name);

struct DirEntry {
  std::string name;
  // The entry's own type: a symbolic link is never a directory, whatever it points to.
  bool is_directory = false;
};

// Every entry of the directory but "." and "..", in ascending byte order of the names.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

// The whole file, byte for byte; symbolic links are followed.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace ciconfig::config
