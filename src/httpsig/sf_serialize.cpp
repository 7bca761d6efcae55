// The serialization algorithms of RFC 8941 section 4.1, and decimals made from doubles.
#include <charconv>
#include <cmath>
#include <string>

#include "common/ascii.h"
#include "httpsig/base64.h"
#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig::sf {
namespace {

constexpr int64_t kMaxInteger = 999'999'999'999'999;
// Twelve integer digits and three fractional ones.
constexpr int64_t kMaxThousandths = 999'999'999'999'999;

using ascii::IsAlpha;
using ascii::IsDigit;
using ascii::IsLower;

// A character of a structured-field token: tchar, ':' and '/'.
bool IsTokenChar(char c) { return ascii::IsTokenChar(c) || c == ':' || c == '/'; }

// Checks the whole key before writing, so a rejected key adds nothing to `out`. The first
// character is held to a narrower set than the rest: "a1" passes, "1a" does not.
Error AppendKey(std::string& out, std::string_view key) {
  if (key.empty() || !(IsLower(key[0]) || key[0] == '*')) {
    return Error("invalid key " + std::string(key));
  }
  for (char c : key) {
    if (!(IsLower(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*')) {
      return Error("invalid key " + std::string(key));
    }
  }
  out += key;
  return {};
}

// Writes at least one fractional digit and drops trailing zeros after it: 2000 gives "2.0", 1500
// gives "1.5", 1005 gives "1.005" and -50 gives "-0.05".
std::string DecimalText(int64_t thousandths) {
  std::string out;
  if (thousandths < 0) out += '-';
  // Negating in unsigned arithmetic keeps the lowest int64_t defined, which matters because
  // PlainText calls this without a range check.
  const uint64_t magnitude =
      thousandths < 0 ? 0 - static_cast<uint64_t>(thousandths) : static_cast<uint64_t>(thousandths);
  out += std::to_string(magnitude / 1000);
  out += '.';
  const unsigned frac = static_cast<unsigned>(magnitude % 1000);
  out += static_cast<char>('0' + frac / 100);
  if (frac % 100 != 0) {
    out += static_cast<char>('0' + frac / 10 % 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
  return out;
}

// Writes one bare item in its wire form, with one overload per type for std::visit to choose from.
// An overload that fails may leave part of its text in `out`.
struct BareItemWriter {
  std::string& out;

  Error operator()(int64_t v) const {
    if (v < -kMaxInteger || v > kMaxInteger) return Error("integer out of range");
    out += std::to_string(v);
    return {};
  }
  Error operator()(const Decimal& d) const {
    if (d.thousandths < -kMaxThousandths || d.thousandths > kMaxThousandths) {
      return Error("decimal out of range");
    }
    out += DecimalText(d.thousandths);
    return {};
  }
  Error operator()(const std::string& s) const {
    out += '"';
    size_t run = 0;  // start of the characters not yet written
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        return Error("invalid character in string");
      }
      if (c == '"' || c == '\\') {
        out.append(s, run, i - run);
        out += '\\';
        // The run restarts at the quote or backslash itself, so the next append writes it right
        // after its escape. For a"b the appends are a, then a backslash, then "b.
        run = i;
      }
    }
    out.append(s, run, s.size() - run);
    out += '"';
    return {};
  }
  Error operator()(const Token& t) const {
    if (t.name.empty() || !(IsAlpha(t.name[0]) || t.name[0] == '*')) {
      return Error("invalid token " + t.name);
    }
    for (char c : t.name) {
      if (!IsTokenChar(c)) return Error("invalid token " + t.name);
    }
    out += t.name;
    return {};
  }
  Error operator()(const ByteSequence& b) const {
    out += ':';
    out += Base64Encode(b.bytes);
    out += ':';
    return {};
  }
  Error operator()(bool b) const {
    out += b ? "?1" : "?0";
    return {};
  }
};

Error AppendBareItem(std::string& out, const BareItem& value) {
  return std::visit(BareItemWriter{out}, value);
}

// A parameter that is true is written as its bare key, so true gives ";a" while false gives
// ";a=?0".
Error AppendParameters(std::string& out, const Parameters& params) {
  for (const auto& [key, value] : params) {
    out += ';';
    if (Error e = AppendKey(out, key)) return e;
    if (const bool* b = std::get_if<bool>(&value); b && *b) continue;
    out += '=';
    if (Error e = AppendBareItem(out, value)) return e;
  }
  return {};
}

Error AppendItem(std::string& out, const Item& item) {
  if (Error e = AppendBareItem(out, item.value)) return e;
  return AppendParameters(out, item.params);
}

// Items are separated by single spaces and the list's own parameters follow the closing
// parenthesis; an empty list gives "()".
Error AppendInnerList(std::string& out, const InnerList& list) {
  out += '(';
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ' ';
    if (Error e = AppendItem(out, list.items[i])) return e;
  }
  out += ')';
  return AppendParameters(out, list.params);
}

Error AppendMember(std::string& out, const Member& member) {
  if (const auto* list = std::get_if<InnerList>(&member)) return AppendInnerList(out, *list);
  return AppendItem(out, std::get<Item>(member));
}

// Gives the append functions a fresh string and drops it on failure, so callers of Serialize never
// see partial text. SerializeTo instead appends straight to the caller's string, which may hold a
// partial value after an error.
template <typename T, typename Append>
Result<std::string> Run(const T& value, Append append) {
  std::string out;
  if (Error e = append(out, value)) return e;
  return out;
}

}  // namespace

// Rounds the decimal text of the double rather than its binary value, so ties are judged on the
// digits a reader would see: 1.0005 stays at 1000 thousandths and 1.0015 becomes 1002.
Result<Decimal> Decimal::FromDouble(double value) {
  if (!std::isfinite(value)) return Error("decimal is not finite");
  // Fixed notation has no exponent, so the largest doubles need 309 digits; 400 characters leave
  // room for them.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return Error("decimal cannot be written");
  std::string_view text(buf, end - buf);
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  // Fifteen whole digits and three fractional ones stay below 10^18, so the sum below cannot
  // overflow int64_t. The tighter limit of twelve whole digits is applied when the decimal is
  // serialized.
  if (whole.size() > 15) return Error("decimal out of range");
  int64_t thousandths = 0;
  for (char c : whole) thousandths = thousandths * 10 + (c - '0');
  // Takes exactly three fractional digits, with zeros for absent ones: "2.5" goes 2, 25, 250,
  // 2500.
  for (size_t i = 0; i < 3; ++i)
    thousandths = thousandths * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // Ties go to the even neighbour.
  if (frac.size() > 3) {
    const std::string_view rest = frac.substr(3);
    // A leading 5 is above half only if a nonzero digit follows it; otherwise it is an exact tie.
    const bool above_half = rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) !=
                                                                    std::string_view::npos);
    const bool tie = rest[0] == '5' && !above_half;
    // A carry runs into the whole part by itself: 2.9996 starts as 2999 and becomes 3000. Rounding
    // works on the magnitude, so negative values round symmetrically.
    if (above_half || (tie && thousandths % 2 == 1)) ++thousandths;
  }
  return Decimal{negative ? -thousandths : thousandths};
}

Result<std::string> Serialize(const BareItem& value) { return Run(value, AppendBareItem); }
Result<std::string> Serialize(const Parameters& params) { return Run(params, AppendParameters); }
Error SerializeTo(std::string& out, const Item& item) { return AppendItem(out, item); }
Error SerializeTo(std::string& out, const InnerList& list) { return AppendInnerList(out, list); }

Result<std::string> Serialize(const Item& item) { return Run(item, AppendItem); }
Result<std::string> Serialize(const InnerList& list) { return Run(list, AppendInnerList); }
Result<std::string> Serialize(const Member& member) { return Run(member, AppendMember); }

// An empty list gives an empty string, and the first member that cannot be written fails the whole
// call.
Result<std::string> Serialize(const List& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    if (Error e = AppendMember(out, list[i])) return e;
  }
  return out;
}

Result<std::string> Serialize(const Dictionary& dict) {
  std::string out;
  bool first = true;
  for (const auto& [key, member] : dict) {
    if (!first) out += ", ";
    first = false;
    if (Error e = AppendKey(out, key)) return e;
    // A member whose value is true is written as its key and parameters alone.
    if (const auto* item = std::get_if<Item>(&member)) {
      if (const bool* b = std::get_if<bool>(&item->value); b && *b) {
        if (Error e = AppendParameters(out, item->params)) return e;
        continue;
      }
    }
    // Reached by inner lists and by items other than true, so a false member is written as "a=?0".
    out += '=';
    if (Error e = AppendMember(out, member)) return e;
  }
  return out;
}

// Gives the value without quotes, escapes, colons or range checks, so it cannot fail. The text
// does not show its type: the boolean true, the token true and the string "true" all give the same
// result.
std::string PlainText(const BareItem& value) {
  struct Visitor {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(const Decimal& d) const { return DecimalText(d.thousandths); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Token& t) const { return t.name; }
    std::string operator()(const ByteSequence& b) const { return Base64Encode(b.bytes); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace ciconfig::httpsig::sf
