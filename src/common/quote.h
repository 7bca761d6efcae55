// Quoting of texts inside messages: the "%q" form, a text in double quotes whose double
// quotes, backslashes, control characters and invalid UTF-8 bytes are escaped.
#pragma once

#include <string>
#include <string_view>

namespace ciconfig {

std::string Quote(std::string_view text);

}  // namespace ciconfig
