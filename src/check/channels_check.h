// The check of channels.yaml at the top of a work tree of the workflow repository: what the
// service refuses in it (the file is then not served at all), what it ignores, refs that do
// not resolve in the clone the work tree belongs to (which the service serves the followed
// branch for), names that are both a branch and a tag, patterns that an earlier pattern already
// takes every repository of, and channels that no request ever gets.
// Runs on the caller's thread; reads the clone, writes nothing.
#pragma once

#include <string>
#include <vector>

#include "check/findings.h"

namespace ciconfig::check {

// The findings of channels.yaml in the work tree at `path`, each with the path
// "channels.yaml"; none when there is no such file.
std::vector<Finding> CheckChannels(const std::string& path);

}  // namespace ciconfig::check
