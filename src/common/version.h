// The program's version, as the version command prints it and the operations listener's
// status reports it.
#pragma once

#include <string_view>

namespace ciconfig {

inline constexpr std::string_view kProgramVersion = "2.1.0";

}  // namespace ciconfig
