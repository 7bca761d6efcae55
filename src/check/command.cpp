#include "check/command.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/quote.h"

namespace ciconfig::check {

Result<workflows::TreeDirectory> OpenWorkTree(const std::string& path) {
  const std::string not_work_tree = "not a work tree of the workflow repository: ";
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return SystemError("open", path, errno).WithPrefix(not_work_tree);
  }
  if (!S_ISDIR(info.st_mode)) return Error(not_work_tree + Quote(path) + " is not a directory");
  auto root = workflows::TreeDirectory::OpenRoot(workflows::WorkflowRoot(path));
  if (!root.ok()) return root.error().WithPrefix("no workflows directory in " + Quote(path) + ": ");
  return root;
}

}  // namespace ciconfig::check
