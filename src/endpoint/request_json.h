// The CI server's configuration request as this service reads it, and its JSON decoder.
// The decoder reads the body into the record in one pass (no document tree), reads only the
// first JSON value and ignores what follows it. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ciconfig::endpoint {

// One configuration file, in the request and in the reply.
struct ConfigItem {
  std::string Name;
  std::string Data;
  // An item received in the very form the reply writes it ({"name":...,"data":...}, compact,
  // each text escaped as the reply escapes it), kept as that text for the reply: a view into
  // the body it was decoded from, valid while that body lives. `Data` is then not decoded and
  // stays empty. Empty for every other item.
  std::string_view Encoded = {};
};

// The members of the CI server's records that are decoded; the members the JSON carries
// beyond these are skipped unread. Owner, Name, FullName and Event select workflows; the rest
// only has its JSON type checked.
struct WoodpeckerRepo {
  int64_t ID = 0;
  std::string Owner;
  std::string Name;
  // "OWNER/NAME" (a group path may hold more slashes), which picks the channel.
  std::string FullName;
};

struct WoodpeckerPipeline {
  int64_t Number = 0;
  std::string Event;
};

struct WoodpeckerNetrc {
  std::string Machine;
  std::string Login;
  std::string Password;
  std::string Type;
};

struct WoodpeckerRequest {
  WoodpeckerRepo Repo;
  WoodpeckerPipeline Pipeline;
  WoodpeckerNetrc Netrc;
  std::vector<ConfigItem> Configuration;
};

// Whether the decoder keeps the configuration items or only checks their JSON types: a
// service that never uses them does not store them. A service that only writes them into its
// reply keeps the items whose JSON text is already the reply's as that text (kKeepEncoded):
// their data is neither decoded nor written again.
enum class ReceivedItems { kKeep, kCheckOnly, kKeepEncoded };

// The most configuration items that are kept: a request that holds more fails to decode.
// Each item costs a record besides its texts, and no pipeline has this many workflows.
inline constexpr size_t kMaxReceivedItems = 4096;

// Decodes the first JSON value of `body` into a new record.
//  - Keys match a member exactly or, failing that, without regard to letter case; keys of
//    no member are skipped at every depth. A repeated key decodes into the same member again.
//  - An absent member or null keeps the zero value (null empties a list).
//  - A value of the wrong JSON type, or a number outside its integer type, fails the decode.
//  - Texts with bytes that are not valid UTF-8 get U+FFFD for each such byte, and a surrogate
//    escape without its other half (or after it) is U+FFFD, as the CI server reads them.
// The error text describes the fault: "EOF" for a body without a value (Code::kNoValue),
// "unexpected EOF" for one that ends inside the value (Code::kTruncated).
//  - With ReceivedItems::kCheckOnly, Configuration stays empty; its items are type-checked
//    all the same. With kKeep, more than kMaxReceivedItems items fail the decode.
//  - kKeepEncoded decides as kKeep and decodes the same names; an item may then come with
//    `Encoded` set and `Data` empty (see ConfigItem), and the reply writer writes it as the
//    kKeep item would be written, byte for byte.
Result<WoodpeckerRequest> DecodeWoodpeckerRequest(std::string_view body,
                                                  ReceivedItems received = ReceivedItems::kKeep);

}  // namespace ciconfig::endpoint
