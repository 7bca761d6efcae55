/*
 * Normalises slash-separated paths by text alone, without consulting the file system, so symbolic
 * links are not resolved. Joining ends in the same cleaning step.
 */
#include "common/path.h"

#include <vector>

namespace ciconfig::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be cancelled: "a/../../b" gives "../b". At the root there is nothing
      // above, so "/../a" gives "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Returns the empty string here, since cleaning would turn it into ".".
  if (!any) return "";
  return Clean(joined);
}

}  // namespace ciconfig::path
