#include "endpoint/request_scan.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/utf8.h"
#include "endpoint/request_parse.h"

namespace ciconfig::endpoint {
namespace {

// Bodies beyond this are left to the general decoder: below it, no count of digits can reach
// the parser's exponent bound.
constexpr size_t kMaxScanBytes = size_t{1} << 30;
// Significant digits of an exponent that the scanner reads; more are left to the parser,
// which refuses exponents beyond its reach.
constexpr int kMaxExponentDigits = 8;

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A byte that ends a run of text bytes copied as they are: a quotation mark, a backslash, a
// control character, or with `utf8` a byte outside ASCII.
template <bool utf8>
bool EndsRun(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || byte < 0x20 || (utf8 && byte >= 0x80);
}

#if defined(__SSE2__)
// The bits of 16 bytes that end a run, lowest bit first.
template <bool utf8>
unsigned RunEnds(__m128i bytes) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // A signed comparison takes the bytes from 0x80 up as negative: below 0x20 with them.
  const __m128i low = utf8 ? _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))
                           : _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#endif

// Where the run of text bytes from `p` ends: at a byte EndsRun<false> names, or at `end`.
const char* SkipRun(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned ends = RunEnds<false>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (ends != 0) return p + __builtin_ctz(ends);
    p += 16;
  }
#endif
  while (p < end && !EndsRun<false>(*p)) ++p;
  return p;
}

// The bytes of 64 that end a run of text bytes, by kind, lowest bit first.
struct TextBlock {
  uint64_t backslashes = 0;
  uint64_t quotes = 0;
  uint64_t controls = 0;
};

#if defined(__SSE2__)
uint64_t LaneBits(__m128i hits, int lane) {
  return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * lane);
}

[[gnu::always_inline]] inline TextBlock ClassifyBlock(const char* p) {
  TextBlock block;
  for (int lane = 0; lane < 4; ++lane) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane));
    block.backslashes |= LaneBits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')), lane);
    block.quotes |= LaneBits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), lane);
    block.controls |=
        LaneBits(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes), lane);
  }
  return block;
}

// The bytes of 64 that RunEnds<true> names, lowest bit first.
[[gnu::always_inline]] inline uint64_t RunEndsOf64(const char* p) {
  uint64_t ends = 0;
  for (int lane = 0; lane < 4; ++lane) {
    ends |= static_cast<uint64_t>(
                RunEnds<true>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane))))
            << (16 * lane);
  }
  return ends;
}
#endif

// The bytes that a backslash escapes: each one right after a run of backslashes of odd
// length (in a run of even length they escape each other). `carry` is 1 when the block before
// ended in such a run, which makes the first byte of this one escaped; it is set for the next.
uint64_t EscapedBytes(uint64_t backslashes, uint64_t& carry) {
  constexpr uint64_t kEvenBits = 0x5555555555555555;
  // An escaped backslash starts nothing.
  backslashes &= ~carry;
  const uint64_t follows_backslash = backslashes << 1 | carry;
  // Adding the runs that start on an odd bit to themselves carries each past its end; whether
  // that end lands on an even or an odd bit then tells a run of odd length from an even one
  // (the runs that start on an even bit are told by the even bits directly).
  const uint64_t odd_starts = backslashes & ~kEvenBits & ~follows_backslash;
  uint64_t even_starts_ends = 0;
  carry = __builtin_add_overflow(odd_starts, backslashes, &even_starts_ends) ? 1 : 0;
  const uint64_t invert = even_starts_ends << 1;
  return (kEvenBits ^ invert) & follows_backslash;
}

void AppendUtf8(char* out, size_t& length, unsigned code_point) {
  if (code_point < 0x80) {
    out[length++] = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out[length++] = static_cast<char>(0xC0 | (code_point >> 6));
    out[length++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out[length++] = static_cast<char>(0xE0 | (code_point >> 12));
    out[length++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[length++] = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out[length++] = static_cast<char>(0xF0 | (code_point >> 18));
    out[length++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[length++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[length++] = static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

constexpr unsigned kReplacement = 0xFFFD;

// For the escapes of two bytes (\n, \", ...), the byte that the second one stands for; 0 for
// the others.
constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> escapes{};
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['/'] = '/';
  escapes['b'] = '\b';
  escapes['f'] = '\f';
  escapes['n'] = '\n';
  escapes['r'] = '\r';
  escapes['t'] = '\t';
  return escapes;
}();

constexpr std::array<int8_t, 256> kHexDigits = [] {
  std::array<int8_t, 256> digits{};
  for (int c = 0; c < 256; ++c)
    digits[static_cast<size_t>(c)] = static_cast<int8_t>(ascii::HexValue(static_cast<char>(c)));
  return digits;
}();

bool FourHexDigits(const char* p) {
  const auto digit = [&](int i) { return kHexDigits[static_cast<unsigned char>(p[i])]; };
  return (digit(0) | digit(1) | digit(2) | digit(3)) >= 0;
}

// The length of the escape at `p` (a backslash) in the body, or 0 when it is none.
size_t EscapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  if (kShortEscapes[static_cast<unsigned char>(p[1])] != 0) return 2;
  return p[1] == 'u' && end - p >= 6 && FourHexDigits(p + 2) ? 6 : 0;
}

// The code unit of the escape \uXXXX at `p`, or none.
bool HexEscape(const char* p, const char* end, unsigned& unit) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = ascii::HexValue(p[i]);
    if (digit < 0) return false;
    unit = unit << 4 | static_cast<unsigned>(digit);
  }
  return true;
}

// The escape at `p` (a backslash): its length in the body, and the code point it stands for.
// A lone surrogate stands for U+FFFD, as the CI server reads it. 0 for no escape.
size_t ReadEscape(const char* p, const char* end, unsigned& code_point) {
  if (end - p < 2) return 0;
  if (const char byte = kShortEscapes[static_cast<unsigned char>(p[1])]) {
    code_point = static_cast<unsigned char>(byte);
    return 2;
  }
  unsigned unit = 0;
  if (!HexEscape(p, end, unit)) return 0;
  code_point = unit;
  if (unit < 0xD800 || unit > 0xDFFF) return 6;
  unsigned low = 0;
  if (unit <= 0xDBFF && HexEscape(p + 6, end, low) && low >= 0xDC00 && low <= 0xDFFF) {
    code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    return 12;
  }
  code_point = kReplacement;
  return 6;
}

// A byte that the reply writer does not write as it stands, or may not (one outside ASCII):
// a quotation mark, a backslash, <, >, &, or a control character.
bool StopsReplyForm(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || byte < 0x20 || byte >= 0x80;
}

#if defined(__SSE2__)
// The bits of 16 bytes that StopsReplyForm names, lowest bit first.
unsigned ReplyFormStops(__m128i bytes) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  // A signed comparison takes the bytes from 0x80 up as negative: below 0x20 with them.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i html = _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&'));
  const __m128i json = _mm_or_si128(is('"'), is('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, html), json)));
}

// The bytes of 64 that matter to the reply's form, by kind, lowest bit first.
struct ReplyFormBlock {
  uint64_t backslashes = 0;
  uint64_t quotes = 0;
  // <, >, & and control characters, which the writer never writes as they stand.
  uint64_t never = 0;
  uint64_t outside_ascii = 0;
};

[[gnu::always_inline]] inline ReplyFormBlock ClassifyReplyFormBlock(const char* p) {
  ReplyFormBlock block;
  for (int lane = 0; lane < 4; ++lane) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * lane));
    const auto is = [&](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    const __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i html = _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&'));
    block.backslashes |= LaneBits(is('\\'), lane);
    block.quotes |= LaneBits(is('"'), lane);
    block.never |= LaneBits(_mm_or_si128(controls, html), lane);
    block.outside_ascii |= LaneBits(bytes, lane);
  }
  return block;
}
#endif

// Where the run of bytes from `p` that the reply writes as they stand ends: at a byte
// StopsReplyForm names, or at `end`.
const char* SkipReplyPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned stops = ReplyFormStops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (stops != 0) return p + __builtin_ctz(stops);
    p += 16;
  }
#endif
  while (p < end && !StopsReplyForm(*p)) ++p;
  return p;
}

// What the byte after a backslash makes of an escape the writer writes: 1 for the escapes of
// two bytes (\" \\ \b \f \n \r \t), 2 for \u, whose digits need a look, 0 for none.
constexpr std::array<uint8_t, 256> kReplyEscapes = [] {
  std::array<uint8_t, 256> kinds{};
  for (const char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'})
    kinds[static_cast<unsigned char>(c)] = 1;
  kinds['u'] = 2;
  return kinds;
}();

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The four bytes at `p` as one number, the first in the lowest byte.
constexpr uint32_t FourBytes(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

// Whether the four hex digits `hex` of an escape \uXXXX are what the writer writes for the
// character they stand for: 003c, 003e and 0026 for <, > and &; 2028 and 2029; 00 and two
// lower-case digits for a control character that has no escape of two bytes.
[[gnu::always_inline]] inline bool IsReplyUnicodeEscape(const char* hex) {
  const uint32_t digits = FourBytes(hex);
  if (digits == FourBytes("003c") || digits == FourBytes("003e") || digits == FourBytes("0026") ||
      digits == FourBytes("2028") || digits == FourBytes("2029")) {
    return true;
  }
  if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return false;
  const int low = LowerHexValue(hex[3]);
  if (low < 0) return false;
  const int c = (hex[2] - '0') << 4 | low;
  return c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t';
}

// The length of the escape at `p` (a backslash) when it is written as the writer writes the
// character it stands for: \" \\ \b \f \n \r \t, or \u and digits as IsReplyUnicodeEscape
// says. 0 for any other escape, which the writer would write otherwise.
size_t ReplyEscapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      return end - p >= 6 && IsReplyUnicodeEscape(p + 2) ? 6 : 0;
    default:
      return 0;
  }
}

// Where a member's value goes.
enum class Kind { kSkip, kText, kInt64, kRecord, kItemList };
enum class Record { kRequest, kRepo, kPipeline, kNetrc, kItem };

struct Member {
  Kind kind = Kind::kSkip;
  // The std::string, int64_t, record or std::vector<ConfigItem>; nullptr for what is only
  // checked.
  void* field = nullptr;
  Record record = Record::kRequest;
};

// A member's key as read, escapes decoded.
struct Key {
  std::string_view text;
  bool outside_ascii = false;  // it holds a byte outside ASCII
};

// Whether `key` names `declared`, which is lower-case ASCII letters. The two letters outside
// ASCII that fold to ASCII ones take more bytes than those, so a key as long as the name is
// compared as ASCII, and only a longer one can hold them.
bool Names(const Key& key, std::string_view declared) {
  if (key.text.size() == declared.size()) {
    // `declared` is lower-case letters and '_': a letter matches in either case, '_' itself.
    for (size_t i = 0; i < declared.size(); ++i) {
      const char c = key.text[i];
      if (c != declared[i] && (c | 0x20) != declared[i]) return false;
    }
    return true;
  }
  return key.outside_ascii && key.text.size() > declared.size() &&
         key.text.size() <= 3 * declared.size() && KeyMatches(key.text, declared);
}

Member Text(std::string* field) { return Member{Kind::kText, field}; }

Member Bind(Record record, void* object, const Key& key, ReceivedItems received) {
  switch (record) {
    case Record::kRequest: {
      auto& r = *static_cast<WoodpeckerRequest*>(object);
      if (Names(key, "repo")) return Member{Kind::kRecord, &r.Repo, Record::kRepo};
      if (Names(key, "pipeline")) return Member{Kind::kRecord, &r.Pipeline, Record::kPipeline};
      if (Names(key, "netrc")) return Member{Kind::kRecord, &r.Netrc, Record::kNetrc};
      if (Names(key, "configuration")) {
        return Member{Kind::kItemList,
                      received != ReceivedItems::kCheckOnly ? &r.Configuration : nullptr};
      }
      break;
    }
    case Record::kRepo: {
      auto& r = *static_cast<WoodpeckerRepo*>(object);
      if (Names(key, "id")) return Member{Kind::kInt64, &r.ID};
      if (Names(key, "owner")) return Text(&r.Owner);
      if (Names(key, "name")) return Text(&r.Name);
      if (Names(key, "full_name")) return Text(&r.FullName);
      break;
    }
    case Record::kPipeline: {
      auto& p = *static_cast<WoodpeckerPipeline*>(object);
      if (Names(key, "number")) return Member{Kind::kInt64, &p.Number};
      if (Names(key, "event")) return Text(&p.Event);
      break;
    }
    case Record::kNetrc: {
      auto& n = *static_cast<WoodpeckerNetrc*>(object);
      if (Names(key, "machine")) return Text(&n.Machine);
      if (Names(key, "login")) return Text(&n.Login);
      if (Names(key, "password")) return Text(&n.Password);
      if (Names(key, "type")) return Text(&n.Type);
      break;
    }
    case Record::kItem: {
      // An item that is only checked has no fields to fill.
      auto* item = static_cast<ConfigItem*>(object);
      if (Names(key, "name")) return Text(item ? &item->Name : nullptr);
      if (Names(key, "data")) return Text(item ? &item->Data : nullptr);
      break;
    }
  }
  return Member{};
}

// One scan of one body. Each reading function starts at the first byte of its value and, on
// success, leaves the position after it; false declines the body.
class Scanner {
 public:
  Scanner(std::string_view body, ReceivedItems received)
      : begin_(body.data()),
        p_(body.data()),
        end_(body.data() + body.size()),
        received_(received) {}

  bool Request(WoodpeckerRequest& request) {
    SkipSpace();
    if (p_ == end_) return false;
    // Only the first value counts; what follows it is not read.
    if (*p_ == 'n') return Literal("null");
    return *p_ == '{' && Object(Record::kRequest, &request, 1);
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  // The next byte after white space is `c`; taken.
  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool Object(Record record, void* object, int depth) {
    if (depth > kMaxScanDepth) return false;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      Key key;
      if (!ReadKey(key) || !Take(':')) return false;
      SkipSpace();
      if (!Value(Bind(record, object, key, received_), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  bool Value(const Member& member, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (member.kind == Kind::kRecord) return Object(member.record, member.field, depth + 1);
        return member.kind == Kind::kSkip && SkipContainer(depth + 1);
      case '[':
        if (member.kind == Kind::kItemList) {
          return Items(static_cast<std::vector<ConfigItem>*>(member.field), depth + 1);
        }
        return member.kind == Kind::kSkip && SkipContainer(depth + 1);
      case '"':
        if (member.kind == Kind::kText && member.field) {
          return ReadText(*static_cast<std::string*>(member.field));
        }
        return (member.kind == Kind::kText || member.kind == Kind::kSkip) && SkipText();
      case 't':
        return member.kind == Kind::kSkip && Literal("true");
      case 'f':
        return member.kind == Kind::kSkip && Literal("false");
      case 'n':
        // null leaves the member as it is; a list it empties.
        if (!Literal("null")) return false;
        if (member.kind == Kind::kItemList && member.field) {
          static_cast<std::vector<ConfigItem>*>(member.field)->clear();
        }
        return true;
      default:
        if (member.kind == Kind::kInt64) return ReadInt64(*static_cast<int64_t*>(member.field));
        return member.kind == Kind::kSkip && SkipNumber();
    }
  }

  // The configuration list; `items` nullptr when they are only checked.
  bool Items(std::vector<ConfigItem>* items, int depth) {
    if (depth > kMaxScanDepth) return false;
    if (items) items->clear();
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_) return false;
      if (*p_ != '{' && *p_ != 'n') return false;
      ConfigItem* item = nullptr;
      if (items) {
        if (items->size() >= kMaxReceivedItems) return false;
        item = &items->emplace_back();
      }
      // A null item stays an empty one. An item already in the reply's form is kept as it
      // stands when the items are kept for a reply.
      if (*p_ == 'n') {
        if (!Literal("null")) return false;
      } else if (!(item && received_ == ReceivedItems::kKeepEncoded && EncodedItem(*item)) &&
                 !Object(Record::kItem, item, depth + 1)) {
        return false;
      }
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  // An item in the very form the reply writes it, {"name":"...","data":"..."}: its name
  // decoded, and its text kept as it stands in `Encoded`. False, with nothing read, for any
  // other item, which is then read as an object.
  bool EncodedItem(ConfigItem& item) {
    constexpr std::string_view kName = "{\"name\":\"";
    constexpr std::string_view kData = "\",\"data\":\"";
    constexpr std::string_view kClose = "\"}";
    const char* const start = p_;
    if (!At(start, kName)) return false;
    const char* const name_end = ReplyFormEnd(start + kName.size());
    if (name_end == nullptr || !At(name_end, kData)) return false;
    const char* const data_end = ReplyFormEnd(name_end + kData.size());
    if (data_end == nullptr || !At(data_end, kClose)) return false;
    // From the name's opening quotation mark.
    p_ = start + kName.size() - 1;
    if (!ReadText(item.Name)) {
      p_ = start;
      return false;
    }
    p_ = data_end + kClose.size();
    item.Encoded = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Whether the body holds `text` at `p`.
  bool At(const char* p, std::string_view text) const {
    return static_cast<size_t>(end_ - p) >= text.size() &&
           std::memcmp(p, text.data(), text.size()) == 0;
  }

  // The closing quotation mark of the text whose bytes start at `p`, when each of its bytes
  // and escapes is what the reply writer writes for the character it stands for; nullptr when
  // one is not, or when the body ends first. Such a text is well formed, and the writer writes
  // the text it stands for as exactly these bytes.
  const char* ReplyFormEnd(const char* p) const {
    for (;;) {
#if defined(__SSE2__)
      // By blocks of 64 bytes, judged at once but for the escapes \uXXXX; a block is read only
      // with 8 bytes beyond it in the body, for the digits of an escape at its end. A block with
      // bytes outside ASCII goes one byte that needs a look at a time, below.
      if (end_ - p >= 64 + 8) {
        const ReplyFormBlock block = ClassifyReplyFormBlock(p);
        uint64_t carry = 0;
        const uint64_t escaped = EscapedBytes(block.backslashes, carry);
        const uint64_t quotes = block.quotes & ~escaped;
        // The bytes before the closing quotation mark, if it is in this block.
        const uint64_t inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~uint64_t{0};
        if ((block.outside_ascii & inside) == 0) {
          if ((block.never & inside & ~escaped) != 0) return nullptr;
          // Each escaped byte makes an escape the writer writes; those of \u are looked at
          // once all are known to be escapes at all.
          bool invalid = false;
          uint64_t us = 0;
          for (uint64_t escapes = escaped & inside; escapes != 0; escapes &= escapes - 1) {
            const int at = __builtin_ctzll(escapes);
            const uint8_t kind = kReplyEscapes[static_cast<unsigned char>(p[at])];
            invalid |= kind == 0;
            us |= static_cast<uint64_t>(kind == 2) << at;
          }
          if (invalid) return nullptr;
          for (; us != 0; us &= us - 1) {
            if (!IsReplyUnicodeEscape(p + __builtin_ctzll(us) + 1)) return nullptr;
          }
          if (quotes != 0) return p + __builtin_ctzll(quotes);
          // A run of backslashes of odd length ends the block: its last one escapes the byte
          // after it, and is read again with it.
          p += carry != 0 ? 63 : 64;
          continue;
        }
      }
#endif
      const char* const block_end = p + 64;
      do {
        p = SkipReplyPlain(p, end_);
        if (p == end_) return nullptr;
        const auto c = static_cast<unsigned char>(*p);
        size_t length = 0;
        if (c == '"') return p;
        if (c == '\\') {
          length = ReplyEscapeLength(p, end_);
        } else if (c >= 0x80) {
          length = Utf8SequenceLength(std::string_view(begin_, static_cast<size_t>(end_ - begin_)),
                                      static_cast<size_t>(p - begin_));
          // The writer escapes U+2028 and U+2029 (E2 80 A8 and E2 80 A9).
          if (length == 3 && p[0] == '\xE2' && p[1] == '\x80' &&
              (p[2] == '\xA8' || p[2] == '\xA9')) {
            length = 0;
          }
        }
        // Else <, >, & or a control character as it stands, which the writer never writes so.
        if (length == 0) return nullptr;
        p += length;
      } while (p < block_end);
    }
  }

  // An object or array that no member takes: checked, nothing kept.
  bool SkipContainer(int depth) {
    if (depth > kMaxScanDepth) return false;
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (object && (p_ == end_ || *p_ != '"' || !SkipText() || !Take(':'))) return false;
      SkipSpace();
      if (!SkipValue(depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipSpace();
    }
  }

  bool SkipValue(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[':
        return SkipContainer(depth + 1);
      case '"':
        return SkipText();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return SkipNumber();
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool SkipNumber() {
    const char* p = p_;
    if (p < end_ && *p == '-') ++p;
    if (p == end_ || !ascii::IsDigit(*p)) return false;
    if (*p++ != '0') {
      while (p < end_ && ascii::IsDigit(*p)) ++p;
    }
    if (p < end_ && *p == '.') {
      if (++p == end_ || !ascii::IsDigit(*p)) return false;
      while (p < end_ && ascii::IsDigit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !ascii::IsDigit(*p)) return false;
      while (p < end_ && *p == '0') ++p;
      int digits = 0;
      while (p < end_ && ascii::IsDigit(*p)) {
        if (++digits > kMaxExponentDigits) return false;
        ++p;
      }
    }
    // A number that ends the body leaves its object open.
    if (p == end_) return false;
    p_ = p;
    return true;
  }

  // An integer of int64's range, without fraction or exponent.
  bool ReadInt64(int64_t& field) {
    const char* p = p_;
    const bool negative = p < end_ && *p == '-';
    if (negative) ++p;
    if (p == end_ || !ascii::IsDigit(*p)) return false;
    uint64_t magnitude = 0;
    if (*p == '0') {
      ++p;
    } else {
      // 19 digits stay below 2^64.
      for (int digits = 0; p < end_ && ascii::IsDigit(*p); ++p) {
        if (++digits > 19) return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    if (p == end_ || *p == '.' || *p == 'e' || *p == 'E') return false;
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    if (magnitude > (negative ? kLimit : kLimit - 1)) return false;
    field = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    p_ = p;
    return true;
  }

  // A text that is only checked: its escapes must be whole and it must hold no control
  // character; any other byte may stand.
  bool SkipText() {
    const char* p = p_ + 1;
#if defined(__SSE2__)
    // Most texts that are only checked are short and plain: they end in their first block.
    if (end_ - p >= 16) {
      const unsigned ends = RunEnds<false>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (ends != 0 && p[__builtin_ctz(ends)] == '"') {
        p_ = p + __builtin_ctz(ends) + 1;
        return true;
      }
    }
    // Longer ones go by blocks of 64 bytes, whose escapes are found all at once. A block is
    // read only with a few bytes beyond it in the body, for the digits of an escape at its end.
    uint64_t escaped_carry = 0;
    while (end_ - p >= 64 + 8) {
      const TextBlock block = ClassifyBlock(p);
      const uint64_t escaped = EscapedBytes(block.backslashes, escaped_carry);
      const uint64_t quotes = block.quotes & ~escaped;
      // The bytes before the closing quotation mark, if it is in this block.
      const uint64_t inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~uint64_t{0};
      if ((block.controls & inside) != 0) return false;
      // Each escaped byte must make an escape: a short one, or \u and four hex digits.
      uint64_t invalid = 0;
      for (uint64_t escapes = escaped & inside; escapes != 0; escapes &= escapes - 1) {
        const char* at = p + __builtin_ctzll(escapes);
        const bool short_escape = kShortEscapes[static_cast<unsigned char>(*at)] != 0;
        const bool unicode = *at == 'u' && FourHexDigits(at + 1);
        invalid |= static_cast<uint64_t>(!short_escape && !unicode);
      }
      if (invalid != 0) return false;
      if (quotes != 0) {
        p_ = p + __builtin_ctzll(quotes) + 1;
        return true;
      }
      p += 64;
    }
    // A run of backslashes of odd length ended the last block: its last one escapes the byte
    // after it, and the bytes before it are checked.
    if (escaped_carry != 0) --p;
#endif
    for (;;) {
      while (p < end_ && !EndsRun<false>(*p)) ++p;
      if (p == end_) return false;
      if (*p == '"') {
        p_ = p + 1;
        return true;
      }
      const size_t escape = *p == '\\' ? EscapeLength(p, end_) : 0;
      if (escape == 0) return false;
      p += escape;
    }
  }

  // A key, with its escapes read; other bytes as they are, even those that are not UTF-8.
  bool ReadKey(Key& key) {
    const char* start = p_ + 1;
    const char* p = SkipRun(start, end_);
    if (p < end_ && *p == '"') {
      key.text = std::string_view(start, static_cast<size_t>(p - start));
      key.outside_ascii = OutsideAscii(key.text);
      p_ = p + 1;
      return true;
    }
    key_.assign(start, p);
    for (;;) {
      if (p == end_ || *p != '\\') return false;
      unsigned code_point = 0;
      const size_t length = ReadEscape(p, end_, code_point);
      if (length == 0) return false;
      char utf8[4];
      size_t utf8_length = 0;
      AppendUtf8(utf8, utf8_length, code_point);
      key_.append(utf8, utf8_length);
      p += length;
      const char* run = p;
      p = SkipRun(p, end_);
      key_.append(run, p);
      if (p < end_ && *p == '"') break;
    }
    key.text = key_;
    key.outside_ascii = OutsideAscii(key.text);
    p_ = p + 1;
    return true;
  }

  static bool OutsideAscii(std::string_view text) {
    unsigned char any = 0;
    for (const char c : text) any |= static_cast<unsigned char>(c);
    return any >= 0x80;
  }

  // A text kept in `field`: escapes read, each byte that is not part of valid UTF-8 replaced
  // with U+FFFD.
  bool ReadText(std::string& field) {
    const char* p = p_ + 1;
    size_t length = 0;
#if defined(__SSE2__)
    // A short plain text is copied from the body at once.
    if (end_ - p >= 16) {
      const unsigned ends = RunEnds<true>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (ends != 0 && p[__builtin_ctz(ends)] == '"') {
        field.assign(p, static_cast<size_t>(__builtin_ctz(ends)));
        p_ = p + __builtin_ctz(ends) + 1;
        return true;
      }
    }
    // Longer ones go by blocks of 64 bytes: the runs between the bytes that need a look (the
    // closing quotation mark, escapes, bytes outside ASCII) are copied in pieces of 16, and
    // the block is classified once. A block is read only with 32 bytes beyond it in the body
    // (a run is stored in two pieces of 16, even when it ends sooner), and the buffer has room
    // for each byte of it tripled (U+FFFD for an invalid byte).
    bool closed = false;
    while (!closed && end_ - p >= 64 + 32) {
      Reserve(length + 3 * 64 + 32);
      uint64_t stops = RunEndsOf64(p);
      size_t done = 0;  // bytes of the block read
      while (done < 64) {
        const size_t at = stops != 0 ? static_cast<size_t>(__builtin_ctzll(stops)) : 64;
        // Runs are short as a rule: two pieces are stored whatever their length.
        char* const out = text_.get() + length;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 16)));
        for (size_t k = done + 32; k < at; k += 16) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (k - done)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
        }
        length += at - done;
        if (at == 64) {
          done = 64;
          break;
        }
        const char* const byte = p + at;
        size_t used = 0;
        // The escapes the CI server writes in workflows, \n and the like and \u00XX for <, >
        // and &, are read without branching on which of them it is.
        const auto digit = [&](int i) { return kHexDigits[static_cast<unsigned char>(byte[i])]; };
        const char short_escape = kShortEscapes[static_cast<unsigned char>(byte[1])];
        const bool ascii_unicode = byte[1] == 'u' && byte[2] == '0' && byte[3] == '0' &&
                                   (digit(4) | digit(5)) >= 0 && digit(4) < 8;
        if (*byte == '\\' && (short_escape != 0 || ascii_unicode)) {
          text_[length++] =
              short_escape != 0 ? short_escape : static_cast<char>(digit(4) << 4 | digit(5));
          used = short_escape != 0 ? 2 : 6;
        } else if (*byte == '"') {
          done = at;
          closed = true;
          break;
        } else if ((used = ReadSpecial(byte, length)) == 0) {
          return false;
        }
        done = at + used;
        if (done < 64) stops &= ~uint64_t{0} << done;
      }
      p += done;
    }
    if (closed) {
      Finish(field, length);
      p_ = p + 1;
      return true;
    }
#endif
    for (;;) {
      p = CopyRun(p, length);
      if (p == end_) return false;
      if (*p == '"') break;
      Reserve(length + 4);
      const size_t used = ReadSpecial(p, length);
      if (used == 0) return false;
      p += used;
    }
    Finish(field, length);
    p_ = p + 1;
    return true;
  }

  // Reads the byte at `p` that ends a run, which is not the closing quotation mark: an escape,
  // written decoded, or a byte outside ASCII, written as it is when it starts a valid UTF-8
  // sequence and as U+FFFD when not. Returns the bytes of the body read, 0 for a fault. The
  // buffer has room for 4 bytes after `length`.
  size_t ReadSpecial(const char* p, size_t& length) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (end_ - p >= 2) {
        if (const char byte = kShortEscapes[static_cast<unsigned char>(p[1])]) {
          text_[length++] = byte;
          return 2;
        }
        // \u00XX of an ASCII character, as HTML escaping writes <, > and &.
        if (end_ - p >= 6 && p[1] == 'u' && p[2] == '0' && p[3] == '0' && FourHexDigits(p + 2) &&
            static_cast<unsigned char>(p[4]) < '8') {
          text_[length++] = static_cast<char>(kHexDigits[static_cast<unsigned char>(p[4])] << 4 |
                                              kHexDigits[static_cast<unsigned char>(p[5])]);
          return 6;
        }
      }
      unsigned code_point = 0;
      const size_t escape = ReadEscape(p, end_, code_point);
      if (escape != 0) AppendUtf8(text_.get(), length, code_point);
      return escape;
    }
    if (c < 0x20) return 0;
    if (const size_t sequence =
            Utf8SequenceLength(std::string_view(begin_, static_cast<size_t>(end_ - begin_)),
                               static_cast<size_t>(p - begin_))) {
      std::memcpy(text_.get() + length, p, sequence);
      length += sequence;
      return sequence;
    }
    AppendUtf8(text_.get(), length, kReplacement);
    return 1;
  }

  void Finish(std::string& field, size_t length) {
    if (length == 0) {
      field.clear();
    } else {
      field.assign(text_.get(), length);
    }
  }

  // Copies the run of ASCII text bytes from `p` to the text buffer after `length` bytes;
  // returns where the run ends.
  const char* CopyRun(const char* p, size_t& length) {
#if defined(__SSE2__)
    // Whole blocks of 16 are stored, and the length moves on by the bytes of the run.
    while (end_ - p >= 16) {
      Reserve(length + 16);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(text_.get() + length), bytes);
      if (const unsigned ends = RunEnds<true>(bytes)) {
        const unsigned run = static_cast<unsigned>(__builtin_ctz(ends));
        length += run;
        return p + run;
      }
      length += 16;
      p += 16;
    }
#endif
    const char* start = p;
    while (p < end_ && !EndsRun<true>(*p)) ++p;
    if (p > start) {
      Reserve(length + static_cast<size_t>(p - start));
      std::memcpy(text_.get() + length, start, static_cast<size_t>(p - start));
      length += static_cast<size_t>(p - start);
    }
    return p;
  }

  void Reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity < bytes) capacity *= 2;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (capacity_ > 0) std::memcpy(grown.get(), text_.get(), capacity_);
    text_ = std::move(grown);
    capacity_ = capacity;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const ReceivedItems received_;
  std::string key_;  // a key with escapes, read
  // The text being read; its bytes are copied out when it ends.
  std::unique_ptr<char[]> text_;
  size_t capacity_ = 0;
};

}  // namespace

std::optional<WoodpeckerRequest> ScanWoodpeckerRequest(std::string_view body,
                                                       ReceivedItems received) {
  if (body.size() > kMaxScanBytes) return std::nullopt;
  WoodpeckerRequest request;
  Scanner scanner(body, received);
  if (!scanner.Request(request)) return std::nullopt;
  return request;
}

}  // namespace ciconfig::endpoint
