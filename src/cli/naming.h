// The naming rule that turns a field name of the options record into its long flag or
// command name ("DataDir" -> "data-dir", "WoodpeckerURL" -> "woodpecker-url").
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ciconfig::cli {

// Splits `field` into runs of one character class (lower-case letters, capitals, digits,
// anything else), moves the last capital of a capital run in front of a lower-case run that
// follows it, drops empty runs, joins the runs with "-" and lower-cases the result.
std::string FlagName(std::string_view field);

}  // namespace ciconfig::cli
