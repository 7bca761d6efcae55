// Base64 of RFC 4648 (standard alphabet) as structured fields and signature bases write it:
// encoding always pads; decoding takes padded or unpadded text. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ciconfig::httpsig {

std::string Base64Encode(std::string_view bytes);
// The same, appended to `out`.
void Base64Append(std::string& out, std::string_view bytes);
// The decoded bytes, or nullopt when `text` holds a character outside the alphabet, padding
// anywhere but at the end, or a length that no encoding produces.
std::optional<std::string> Base64Decode(std::string_view text);
// Whether Base64Decode takes `text`, found without decoding it.
bool IsBase64(std::string_view text);

}  // namespace ciconfig::httpsig
