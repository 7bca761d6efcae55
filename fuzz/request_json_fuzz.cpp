// The configuration request decoder on arbitrary bodies: it either decodes or reports an
// error with a message, and every decoded text is valid UTF-8 (invalid bytes are replaced).
// Checking the configuration items without keeping them decides alike: the same fault, or the
// same record without the items.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "endpoint/request_json.h"

using ciconfig::fuzz::Check;

namespace {

// Independent of the decoder's own UTF-8 code: the RFC 3629 ranges written out.
bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned b = p[i + k];
      const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace endpoint = ciconfig::endpoint;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = endpoint::DecodeWoodpeckerRequest(body);
  const auto checked = endpoint::DecodeWoodpeckerRequest(body, endpoint::ReceivedItems::kCheckOnly);
  if (!decoded.ok()) {
    Check(!decoded.error().message().empty(), "a decode error has a message");
    // Only the bound on kept items fails what checking alone lets through.
    if (!decoded.error().message().starts_with("field configuration holds more than")) {
      Check(!checked.ok() && checked.error().message() == decoded.error().message(),
            "checking the items only fails alike", decoded.error().message());
    }
    return 0;
  }
  Check(checked.ok() && checked.value().Configuration.empty() &&
            checked.value().Repo.Name == decoded.value().Repo.Name &&
            checked.value().Pipeline.Event == decoded.value().Pipeline.Event &&
            checked.value().Netrc.Password == decoded.value().Netrc.Password,
        "checking the items only decodes the rest alike");
  const ciconfig::endpoint::WoodpeckerRequest& r = decoded.value();
  for (const std::string* text : {&r.Repo.Owner, &r.Repo.Name, &r.Pipeline.Event, &r.Netrc.Machine,
                                  &r.Netrc.Login, &r.Netrc.Password, &r.Netrc.Type}) {
    Check(ValidUtf8(*text), "decoded texts are valid UTF-8", *text);
  }
  for (const ciconfig::endpoint::ConfigItem& item : r.Configuration) {
    Check(ValidUtf8(item.Name) && ValidUtf8(item.Data), "configuration texts are valid UTF-8");
  }
  return 0;
}
