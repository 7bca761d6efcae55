// Lexical path handling: the same rules wherever the system forms a path (workflow root,
// listing paths, the router's path cleaning). No file system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ciconfig::path {

// The shortest lexically equivalent path: repeated slashes collapsed, "." elements removed,
// ".." resolved against the preceding element (and dropped at the root), no trailing slash.
// An empty result is ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);

}  // namespace ciconfig::path
