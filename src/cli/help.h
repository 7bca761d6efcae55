// The help screens, derived from the layout: one for the whole program and one per command.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/layout.h"

namespace ciconfig::cli {

// The help of the whole program (`command` null) or of one command, ending in a line feed.
std::string HelpText(const Layout& layout, std::string_view program, const CommandSpec* command);

}  // namespace ciconfig::cli
