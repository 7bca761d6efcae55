// The configuration request decoder on arbitrary bodies: it either decodes or reports an
// error with a message, and every decoded text is valid UTF-8 (invalid bytes are replaced).
// Checking the configuration items without keeping them decides alike: the same fault, or the
// same record without the items. The fast scanner and the general parser are held to each
// other: whatever the scanner decodes, the parser decodes to the same record, field for field,
// in both modes; and the decoder's result is the parser's. The parser reads a lone surrogate
// escape as U+FFFD through a rewrite of the body, which may only touch such escapes. Items kept
// for a reply, some as their text in the body, decide alike and are written into a reply as the
// items decoded whole are, byte for byte. And the reply's JSON writer, given the input as a
// text, writes what reads back as that text with its invalid UTF-8 bytes replaced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "endpoint/reply_json.h"
#include "endpoint/request_json.h"
#include "endpoint/request_parse.h"
#include "endpoint/request_scan.h"
#include "endpoint/utf8.h"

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

namespace endpoint = ciconfig::endpoint;

bool SameRecord(const endpoint::WoodpeckerRequest& a, const endpoint::WoodpeckerRequest& b) {
  if (a.Configuration.size() != b.Configuration.size()) return false;
  for (size_t i = 0; i < a.Configuration.size(); ++i) {
    if (a.Configuration[i].Name != b.Configuration[i].Name ||
        a.Configuration[i].Data != b.Configuration[i].Data) {
      return false;
    }
  }
  return a.Repo.ID == b.Repo.ID && a.Repo.Owner == b.Repo.Owner && a.Repo.Name == b.Repo.Name &&
         a.Repo.FullName == b.Repo.FullName && a.Pipeline.Number == b.Pipeline.Number &&
         a.Pipeline.Event == b.Pipeline.Event && a.Netrc.Machine == b.Netrc.Machine &&
         a.Netrc.Login == b.Netrc.Login && a.Netrc.Password == b.Netrc.Password &&
         a.Netrc.Type == b.Netrc.Type;
}

void CheckScannerAgainstParser(std::string_view body, endpoint::ReceivedItems received) {
  const auto scanned = endpoint::ScanWoodpeckerRequest(body, received);
  const auto parsed = endpoint::ParseWoodpeckerRequest(body, received);
  const auto decoded = endpoint::DecodeWoodpeckerRequest(body, received);
  if (scanned) {
    Check(parsed.ok(), "what the scanner decodes, the parser decodes", parsed.error().message());
    Check(SameRecord(*scanned, parsed.value()), "the scanner decodes as the parser does");
  }
  Check(decoded.ok() == parsed.ok(), "the decoder decides as the parser does");
  if (decoded.ok()) {
    Check(SameRecord(decoded.value(), parsed.value()), "the decoder decodes as the parser does");
  } else {
    Check(decoded.error().message() == parsed.error().message() &&
              decoded.error().code() == parsed.error().code(),
          "the decoder fails as the parser does", decoded.error().message());
  }
}

// Items kept for a reply decide and decode as items kept whole, and each is written into a
// reply as the item kept whole is: an item kept as its text in the body is exactly what the
// writer writes for the decoded item.
void CheckKeptForReply(std::string_view body) {
  const auto kept = endpoint::DecodeWoodpeckerRequest(body, endpoint::ReceivedItems::kKeep);
  const auto encoded =
      endpoint::DecodeWoodpeckerRequest(body, endpoint::ReceivedItems::kKeepEncoded);
  Check(kept.ok() == encoded.ok(), "items kept for a reply decide as items kept whole");
  if (!kept.ok()) {
    Check(kept.error().message() == encoded.error().message() &&
              kept.error().code() == encoded.error().code(),
          "items kept for a reply fail as items kept whole", encoded.error().message());
    return;
  }
  const auto& a = kept.value().Configuration;
  const auto& b = encoded.value().Configuration;
  Check(a.size() == b.size(), "items kept for a reply are as many");
  for (size_t i = 0; i < a.size(); ++i) {
    Check(a[i].Name == b[i].Name, "items kept for a reply have the same names");
    if (b[i].Encoded.empty()) {
      Check(a[i].Data == b[i].Data, "an item not kept as it stands is decoded whole");
      continue;
    }
    Check(b[i].Data.empty() && b[i].Encoded.data() >= body.data() &&
              b[i].Encoded.data() + b[i].Encoded.size() <= body.data() + body.size(),
          "an item kept as it stands is a view into the body");
    Check(endpoint::EncodeConfigItem(a[i]) == b[i].Encoded,
          "an item kept as it stands is what the writer writes for it", b[i].Encoded);
  }
  Check(kept.value().Repo.Name == encoded.value().Repo.Name &&
            kept.value().Pipeline.Event == encoded.value().Pipeline.Event &&
            kept.value().Netrc.Password == encoded.value().Netrc.Password,
        "items kept for a reply decode the rest alike");
}

// The rewrite changes the four hex digits of lone surrogate escapes to fffd and nothing else.
void CheckSurrogateRewrite(std::string_view body) {
  const auto rewritten = endpoint::ReplaceLoneSurrogates(body);
  if (!rewritten) return;
  Check(rewritten->size() == body.size(), "the rewrite keeps the length");
  bool changed = false;
  for (size_t i = 0; i < body.size(); ++i) {
    if ((*rewritten)[i] == body[i]) continue;
    changed = true;
    const size_t start = rewritten->rfind("\\u", i);
    Check(start != std::string::npos && i - start >= 2 && i - start < 6 &&
              rewritten->compare(start, 6, "\\ufffd") == 0,
          "the rewrite writes \\ufffd in place of an escape", body);
    const std::string_view was = body.substr(start + 2, 2);
    Check(was[0] == 'd' || was[0] == 'D', "only surrogate escapes are rewritten", body);
  }
  Check(changed, "a rewrite changes something");
}

void CheckWriterReadsBack(std::string_view text) {
  std::string body = R"({"configuration":[{"data":)";
  endpoint::AppendJsonText(body, text);
  body += "}]}";
  const auto decoded = endpoint::DecodeWoodpeckerRequest(body);
  Check(decoded.ok() && decoded.value().Configuration.size() == 1 &&
            decoded.value().Configuration[0].Data == endpoint::CoerceUtf8(text),
        "a written text reads back", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckWriterReadsBack(body);
  CheckScannerAgainstParser(body, endpoint::ReceivedItems::kKeep);
  CheckScannerAgainstParser(body, endpoint::ReceivedItems::kCheckOnly);
  CheckKeptForReply(body);
  CheckSurrogateRewrite(body);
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
            checked.value().Repo.FullName == decoded.value().Repo.FullName &&
            checked.value().Pipeline.Event == decoded.value().Pipeline.Event &&
            checked.value().Netrc.Password == decoded.value().Netrc.Password,
        "checking the items only decodes the rest alike");
  const endpoint::WoodpeckerRequest& r = decoded.value();
  for (const std::string* text :
       {&r.Repo.Owner, &r.Repo.Name, &r.Repo.FullName, &r.Pipeline.Event, &r.Netrc.Machine,
        &r.Netrc.Login, &r.Netrc.Password, &r.Netrc.Type}) {
    Check(ValidUtf8(*text), "decoded texts are valid UTF-8", *text);
  }
  for (const endpoint::ConfigItem& item : r.Configuration) {
    Check(ValidUtf8(item.Name) && ValidUtf8(item.Data), "configuration texts are valid UTF-8");
  }
  return 0;
}
