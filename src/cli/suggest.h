// "Did you mean" suggestions for unknown flags and unexpected arguments. Pure functions;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ciconfig::cli {

// Levenshtein distance between `a` and `b`, counted in bytes, or `limit` + 1 when it is
// larger than `limit` (so a very long argument costs little).
size_t EditDistance(std::string_view a, std::string_view b, size_t limit);

// `message` followed by the candidates that begin with `given` or lie within an edit
// distance of 2 of it: ", did you mean \"x\"?" for one, ", did you mean one of \"x\",
// \"y\"?" for several, nothing for none. Candidates keep their given order.
std::string WithSuggestion(std::string message, std::string_view given,
                           const std::vector<std::string>& candidates);

}  // namespace ciconfig::cli
