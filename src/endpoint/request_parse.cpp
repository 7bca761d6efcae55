#include "endpoint/request_parse.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "endpoint/utf8.h"

namespace ciconfig::endpoint {

namespace json = boost::json;

namespace {

// Nesting deeper than this is refused. The parser keeps its own stack on the heap and the
// decoder counts skipped levels, so depth costs no call stack; the bound caps the memory.
constexpr size_t kMaxDepth = 10000;

enum class Kind { kSkip, kText, kInt64, kRecord, kItemList };
enum class RecordType { kRequest, kRepo, kPipeline, kNetrc, kConfigItem };

// Where the next JSON value goes.
struct Target {
  Kind kind = Kind::kSkip;
  // std::string, int64_t, the record or std::vector<ConfigItem>; nullptr for a configuration
  // list or item that is only type-checked.
  void* field = nullptr;
  RecordType record = RecordType::kRequest;
  const char* path = nullptr;  // for messages; nullptr for the request itself
};

Target Text(std::string& field, const char* path) {
  return Target{Kind::kText, &field, RecordType::kRequest, path};
}
Target Int64(int64_t& field, const char* path) {
  return Target{Kind::kInt64, &field, RecordType::kRequest, path};
}
Target Record(void* record, RecordType type, const char* path) {
  return Target{Kind::kRecord, record, type, path};
}

// The member of `record` that `key` names, or a skip target. A configuration item that is not
// kept (`record` nullptr) binds its members with no field to store into.
Target BindMember(RecordType type, void* record, std::string_view key, ReceivedItems received) {
  switch (type) {
    case RecordType::kRequest: {
      auto& r = *static_cast<WoodpeckerRequest*>(record);
      if (KeyMatches(key, "repo")) return Record(&r.Repo, RecordType::kRepo, "repo");
      if (KeyMatches(key, "pipeline")) {
        return Record(&r.Pipeline, RecordType::kPipeline, "pipeline");
      }
      if (KeyMatches(key, "netrc")) return Record(&r.Netrc, RecordType::kNetrc, "netrc");
      if (KeyMatches(key, "configuration")) {
        return Target{Kind::kItemList,
                      received != ReceivedItems::kCheckOnly ? &r.Configuration : nullptr,
                      RecordType::kConfigItem, "configuration"};
      }
      break;
    }
    case RecordType::kRepo: {
      auto& r = *static_cast<WoodpeckerRepo*>(record);
      if (KeyMatches(key, "id")) return Int64(r.ID, "repo.id");
      if (KeyMatches(key, "owner")) return Text(r.Owner, "repo.owner");
      if (KeyMatches(key, "name")) return Text(r.Name, "repo.name");
      if (KeyMatches(key, "full_name")) return Text(r.FullName, "repo.full_name");
      break;
    }
    case RecordType::kPipeline: {
      auto& p = *static_cast<WoodpeckerPipeline*>(record);
      if (KeyMatches(key, "number")) return Int64(p.Number, "pipeline.number");
      if (KeyMatches(key, "event")) return Text(p.Event, "pipeline.event");
      break;
    }
    case RecordType::kNetrc: {
      auto& n = *static_cast<WoodpeckerNetrc*>(record);
      if (KeyMatches(key, "machine")) return Text(n.Machine, "netrc.machine");
      if (KeyMatches(key, "login")) return Text(n.Login, "netrc.login");
      if (KeyMatches(key, "password")) return Text(n.Password, "netrc.password");
      if (KeyMatches(key, "type")) return Text(n.Type, "netrc.type");
      break;
    }
    case RecordType::kConfigItem: {
      auto* c = static_cast<ConfigItem*>(record);
      if (KeyMatches(key, "name")) {
        return Target{Kind::kText, c ? &c->Name : nullptr, RecordType::kRequest,
                      "configuration.name"};
      }
      if (KeyMatches(key, "data")) {
        return Target{Kind::kText, c ? &c->Data : nullptr, RecordType::kRequest,
                      "configuration.data"};
      }
      break;
    }
  }
  return Target{};
}

const char* TypeName(const Target& target) {
  switch (target.kind) {
    case Kind::kText:
      return "string";
    case Kind::kInt64:
      return "int64";
    case Kind::kItemList:
      return "array";
    case Kind::kRecord:
    case Kind::kSkip:
      break;
  }
  return "object";
}

// The SAX handler: routes each parse event into the record. A value of the wrong type is
// noted (the first one wins) and skipped, and parsing goes on, so that a syntax fault later
// in the body is the one reported.
class RequestHandler {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  explicit RequestHandler(ReceivedItems received) : received_(received) {}

  WoodpeckerRequest& request() { return request_; }
  const std::optional<std::string>& type_error() const { return type_error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skip_depth_ > 0) return Nest();
    const Target target = TakeTarget();
    if (target.kind == Kind::kRecord) {
      frames_.push_back(Frame{false, target.record, target.field, Target{}});
      return true;
    }
    if (target.kind != Kind::kSkip) NoteTypeError("object", target);
    return Nest();
  }

  bool on_object_end(size_t, json::error_code&) { return Unnest(); }

  bool on_array_begin(json::error_code&) {
    if (skip_depth_ > 0) return Nest();
    const Target target = TakeTarget();
    if (target.kind == Kind::kItemList) {
      if (target.field) static_cast<std::vector<ConfigItem>*>(target.field)->clear();
      frames_.push_back(Frame{true, RecordType::kConfigItem, target.field, Target{}});
      return true;
    }
    if (target.kind != Kind::kSkip) NoteTypeError("array", target);
    return Nest();
  }

  bool on_array_end(size_t, json::error_code&) { return Unnest(); }

  bool on_key_part(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ == 0) key_.append(part.data(), part.size());
    return true;
  }

  bool on_key(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    key_.append(part.data(), part.size());
    Frame& frame = frames_.back();
    frame.next = BindMember(frame.record, frame.object, key_, received_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kText && scalar_.field) text_.append(part.data(), part.size());
    return true;
  }

  bool on_string(json::string_view part, size_t, json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kText) {
      if (scalar_.field) {
        text_.append(part.data(), part.size());
        *static_cast<std::string*>(scalar_.field) = CoerceUtf8(text_);
      }
    } else if (scalar_.kind != Kind::kSkip) {
      NoteTypeError("string", scalar_);
    }
    return EndScalar();
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kInt64) text_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(int64_t value, json::string_view, json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kInt64) {
      *static_cast<int64_t*>(scalar_.field) = value;
    } else if (scalar_.kind != Kind::kSkip) {
      NoteTypeError("number", scalar_);
    }
    return EndScalar();
  }

  bool on_uint64(uint64_t, json::string_view part, json::error_code&) {
    return OnNumberOutsideInt64(part);
  }
  bool on_double(double, json::string_view part, json::error_code&) {
    return OnNumberOutsideInt64(part);
  }

  bool on_bool(bool, json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind != Kind::kSkip) NoteTypeError("bool", scalar_);
    return EndScalar();
  }

  bool on_null(json::error_code&) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kItemList && scalar_.field) {
      static_cast<std::vector<ConfigItem>*>(scalar_.field)->clear();
    }
    return EndScalar();
  }

  // Comments are off in the parse options; these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool is_list;
    RecordType record;  // the record type, or the item type of a list
    void* object;       // the record, or the std::vector<ConfigItem>; nullptr when not kept
    Target next;        // set by each key of a record
  };

  // The target of the value that starts now; each target is taken once.
  Target TakeTarget() {
    if (frames_.empty()) {
      if (document_taken_) return Target{};
      document_taken_ = true;
      return Record(&request_, RecordType::kRequest, nullptr);
    }
    Frame& frame = frames_.back();
    if (frame.is_list) {
      if (frame.object == nullptr) return Record(nullptr, RecordType::kConfigItem, "configuration");
      auto& items = *static_cast<std::vector<ConfigItem>*>(frame.object);
      if (items.size() >= kMaxReceivedItems) {
        // The items beyond the bound are skipped unread; the decode fails.
        if (!type_error_) {
          NoteError("field configuration holds more than " + std::to_string(kMaxReceivedItems) +
                    " items");
        }
        return Target{};
      }
      return Record(&items.emplace_back(), RecordType::kConfigItem, "configuration");
    }
    return std::exchange(frame.next, Target{});
  }

  // Scalars may arrive in parts; the target is taken at the first part.
  void StartScalar() {
    if (in_scalar_) return;
    in_scalar_ = true;
    scalar_ = TakeTarget();
    text_.clear();
  }
  bool EndScalar() {
    in_scalar_ = false;
    return true;
  }

  bool OnNumberOutsideInt64(json::string_view part) {
    if (skip_depth_ > 0) return true;
    StartScalar();
    if (scalar_.kind == Kind::kInt64) {
      text_.append(part.data(), part.size());
      NoteError("cannot decode number " + text_ + " into field " + scalar_.path + " of type int64");
    } else if (scalar_.kind != Kind::kSkip) {
      NoteTypeError("number", scalar_);
    }
    return EndScalar();
  }

  bool Nest() {
    ++skip_depth_;
    return true;
  }
  bool Unnest() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  void NoteTypeError(const char* json_type, const Target& target) {
    const std::string where =
        target.path ? std::string("field ") + target.path : std::string("the request");
    NoteError(std::string("cannot decode ") + json_type + " into " + where + " of type " +
              TypeName(target));
  }
  void NoteError(std::string message) {
    if (!type_error_) type_error_ = std::move(message);
  }

  const ReceivedItems received_;
  WoodpeckerRequest request_;
  std::vector<Frame> frames_;
  bool document_taken_ = false;
  size_t skip_depth_ = 0;  // levels inside a skipped object or array
  std::string key_;
  bool in_scalar_ = false;
  Target scalar_;
  std::string text_;
  std::optional<std::string> type_error_;
};

using Parser = json::basic_parser<RequestHandler>;

json::parse_options ReaderOptions() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  // Bytes that are not valid UTF-8 are repaired in the decoded texts instead of refused.
  options.allow_invalid_utf8 = true;
  return options;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the byte at which the parser fails on `body`: the body is fed again in
// blocks until one fails, then that block byte by byte.
size_t FaultOffset(std::string_view body) {
  size_t start = 0;
  for (size_t step : {size_t{4096}, size_t{1}}) {
    // Where the syntax fails does not depend on what is kept.
    Parser parser(ReaderOptions(), ReceivedItems::kCheckOnly);
    json::error_code ec;
    if (start > 0) parser.write_some(true, body.data(), start, ec);
    for (size_t pos = start; !ec && pos < body.size(); pos += step) {
      parser.write_some(true, body.data() + pos, std::min(step, body.size() - pos), ec);
      if (ec) start = pos;
      if (parser.done()) break;
    }
    if (!ec) return body.size();
  }
  return start;
}

std::string QuoteByte(unsigned char c) {
  char buffer[8];
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "'\\x%02x'", c);
  }
  return buffer;
}

Error DescribeFault(const json::error_code& ec, std::string_view body) {
  if (ec == json::error::incomplete) return Error(Error::Code::kTruncated, "unexpected EOF");
  if (ec == json::error::too_deep) return Error("exceeded max depth");
  const size_t offset = FaultOffset(body);
  const std::string at = " at offset " + std::to_string(offset);
  if (ec == json::error::syntax && offset < body.size()) {
    return Error("invalid character " + QuoteByte(static_cast<unsigned char>(body[offset])) + at);
  }
  return Error(ec.message() + at);
}

bool IsHexEscape(std::string_view text, size_t at, unsigned& code_unit) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  code_unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = ascii::HexValue(text[i]);
    if (digit < 0) return false;
    code_unit = code_unit * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

}  // namespace

// Letter case is ignored: ASCII letters fold to lower case, and the two non-ASCII letters
// whose case folding reaches an ASCII letter (U+017F long s, U+212A Kelvin sign) fold to
// 's' and 'k'.
bool KeyMatches(std::string_view key, std::string_view declared) {
  size_t k = 0;
  for (char want : declared) {
    if (k >= key.size()) return false;
    const char c = key[k];
    if (key.compare(k, 2, "\xC5\xBF") == 0) {
      if (want != 's') return false;
      k += 2;
    } else if (key.compare(k, 3, "\xE2\x84\xAA") == 0) {
      if (want != 'k') return false;
      k += 3;
    } else {
      if (ascii::ToLower(c) != want) return false;
      ++k;
    }
  }
  return k == key.size();
}

std::optional<std::string> ReplaceLoneSurrogates(std::string_view body) {
  std::optional<std::string> replaced;
  bool in_text = false;
  // Up to the first syntax fault, texts begin and end at the quotation marks that no escape
  // takes, and a backslash begins an escape only inside a text (outside one it is the fault);
  // what follows a fault is never read.
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_text || c == '"') {
      in_text = in_text ? false : c == '"';
      continue;
    }
    if (c != '\\') continue;
    unsigned unit = 0;
    if (!IsHexEscape(body, i, unit)) {
      ++i;  // the escaped character, which may be a quotation mark
      continue;
    }
    unsigned next = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && IsHexEscape(body, i + 6, next) && next >= 0xDC00 &&
        next <= 0xDFFF) {
      i += 11;  // a pair
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!replaced) replaced.emplace(body);
      replaced->replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return replaced;
}

Result<WoodpeckerRequest> ParseWoodpeckerRequest(std::string_view body, ReceivedItems received) {
  if (std::all_of(body.begin(), body.end(), IsJsonSpace)) {
    return Error(Error::Code::kNoValue, "EOF");
  }
  // The parser refuses what the CI server reads as U+FFFD; written so, the body keeps its
  // length, so that the offsets of faults stay those of the body.
  const std::optional<std::string> repaired = ReplaceLoneSurrogates(body);
  if (repaired) body = *repaired;
  Parser parser(ReaderOptions(), received);
  json::error_code ec;
  // The body is the whole input. The parser stops after the first complete value and leaves
  // whatever follows it unread.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return DescribeFault(ec, body);
  if (parser.handler().type_error()) return Error(*parser.handler().type_error());
  return std::move(parser.handler().request());
}

}  // namespace ciconfig::endpoint
