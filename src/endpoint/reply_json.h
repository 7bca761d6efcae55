// The JSON writer of the configuration reply: {"configs":[{"name":...,"data":...},...]},
// compact, with texts escaped for safe embedding in HTML. A reply is assembled from item
// fragments, so that the fragments can be built once and reused by many requests.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/request_json.h"

namespace ciconfig::endpoint {

// Appends `text` as a JSON string: <, > and & as \u003c, \u003e and \u0026; U+2028 and U+2029
// as \u2028 and \u2029; each byte that is not part of valid UTF-8 as \ufffd; " and \ with a
// backslash; control characters as \b \f \n \r \t or \u00XX with lower-case hex digits.
void AppendJsonText(std::string& out, std::string_view text);

// The size of `text` as AppendJsonText writes it, quotation marks included.
size_t JsonTextSize(std::string_view text);

// The size of `item` as AppendConfigItem writes it.
size_t ConfigItemSize(const ConfigItem& item);

// One item of the reply: {"name":...,"data":...}; an item kept in this form, its Encoded text.
std::string EncodeConfigItem(const ConfigItem& item);

// The same, appended to `out`.
void AppendConfigItem(std::string& out, const ConfigItem& item);

// The whole reply body: {"configs":[...]} of the given item fragments, then a line break.
// An empty list gives {"configs":[]}.
std::string EncodeReply(const std::vector<const std::string*>& item_fragments);

}  // namespace ciconfig::endpoint
