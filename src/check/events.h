// The CI server's pipeline events: the names that an action directory must bear for any
// request to select it. Constant data; any thread.
#pragma once

#include <array>
#include <string_view>

namespace ciconfig::check {

inline constexpr std::array<std::string_view, 9> kPipelineEvents = {
    "push",   "pull_request", "pull_request_closed", "pull_request_metadata",
    "tag",    "release",      "deployment",          "cron",
    "manual",
};

}  // namespace ciconfig::check
