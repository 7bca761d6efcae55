// The parsing algorithms of RFC 8941 section 4.2, one method per rule, over one field value.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "httpsig/base64.h"
#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig::sf {
namespace {

using ascii::IsAlpha;
using ascii::IsDigit;
using ascii::IsLower;
using ascii::IsTokenChar;

bool IsKeyChar(char c) {
  return IsLower(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*';
}

class Parser {
 public:
  Parser(std::string_view input, ElementBudget& budget) : in_(input), budget_(budget) {}

  // The top-level rule: leading and trailing spaces are allowed around the value, nothing
  // else may follow it.
  template <typename T, typename Rule>
  Result<T> Top(Rule rule) {
    SkipSP();
    T out;
    if (Error e = (this->*rule)(out)) return e;
    SkipSP();
    if (!AtEnd()) return Fail("unexpected trailing characters");
    return out;
  }

  Error ParseList(List& out) {
    while (!AtEnd()) {
      if (out.size() == kMaxMembers) {
        return OverLimit("list with more than", kMaxMembers, "members");
      }
      if (Error e = CountElement()) return e;
      Member member;
      if (Error e = ParseItemOrInnerList(member)) return e;
      out.push_back(std::move(member));
      SkipOWS();
      if (AtEnd()) return {};
      if (Next() != ',') return Fail("expected a comma between list members");
      SkipOWS();
      if (AtEnd()) return Fail("trailing comma in list");
    }
    return {};
  }

  Error ParseDictionary(Dictionary& out) {
    // Repeated keys replace a member in place, so the members parsed are counted apart.
    for (size_t members = 0; !AtEnd(); ++members) {
      if (members == kMaxMembers) {
        return OverLimit("dictionary with more than", kMaxMembers, "members");
      }
      if (Error e = CountElement()) return e;
      std::string key;
      if (Error e = ParseKey(key)) return e;
      const uint64_t hash = out.Prepare(key);
      Member member;
      if (Peek() == '=') {
        ++pos_;
        if (Error e = ParseItemOrInnerList(member)) return e;
      } else {
        Item item{true, {}};
        if (Error e = ParseParameters(item.params)) return e;
        member = std::move(item);
      }
      out.Set(std::move(key), std::move(member), hash);
      SkipOWS();
      if (AtEnd()) return {};
      if (Next() != ',') return Fail("expected a comma between dictionary members");
      SkipOWS();
      if (AtEnd()) return Fail("trailing comma in dictionary");
    }
    return {};
  }

  // A top-level item counts as one element, like a member.
  Error ParseTopItem(Item& out) {
    if (Error e = CountElement()) return e;
    return ParseItem(out);
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  char Next() { return in_[pos_++]; }
  void SkipSP() {
    while (!AtEnd() && in_[pos_] == ' ') ++pos_;
  }
  void SkipOWS() {
    while (!AtEnd() && (in_[pos_] == ' ' || in_[pos_] == '\t')) ++pos_;
  }
  Error Fail(std::string_view what) const {
    return Error(std::string(what) + " at offset " + std::to_string(pos_));
  }
  Error OverLimit(std::string_view what, size_t limit, std::string_view of) const {
    return Fail(std::string(what) + " " + std::to_string(limit) + " " + std::string(of));
  }
  // Counts one more member, item or parameter against the budget.
  Error CountElement() {
    if (!budget_.Take()) {
      return OverLimit("structured fields with more than", kMaxFieldElements,
                       "members, items and parameters");
    }
    return {};
  }

  Error ParseItem(Item& out) {
    if (Error e = ParseBareItem(out.value)) return e;
    return ParseParameters(out.params);
  }

  Error ParseItemOrInnerList(Member& out) {
    if (Peek() == '(') {
      InnerList list;
      if (Error e = ParseInnerList(list)) return e;
      out = std::move(list);
      return {};
    }
    Item item;
    if (Error e = ParseItem(item)) return e;
    out = std::move(item);
    return {};
  }

  Error ParseInnerList(InnerList& out) {
    ++pos_;  // '('
    out.items.reserve(4);
    while (!AtEnd()) {
      SkipSP();
      if (Peek() == ')') {
        ++pos_;
        return ParseParameters(out.params);
      }
      if (out.items.size() == kMaxInnerListItems) {
        return OverLimit("inner list with more than", kMaxInnerListItems, "items");
      }
      if (Error e = CountElement()) return e;
      Item item;
      if (Error e = ParseItem(item)) return e;
      out.items.push_back(std::move(item));
      if (Peek() != ' ' && Peek() != ')') return Fail("expected a space or ')' in inner list");
    }
    return Fail("unterminated inner list");
  }

  Error ParseParameters(Parameters& out) {
    if (Peek() == ';' && out.empty()) out.reserve(4);
    // Repeated keys replace a parameter in place, so the parameters parsed are counted apart.
    for (size_t params = 0; Peek() == ';'; ++params) {
      if (params == kMaxParameters) {
        return OverLimit("more than", kMaxParameters, "parameters");
      }
      if (Error e = CountElement()) return e;
      ++pos_;
      SkipSP();
      std::string key;
      if (Error e = ParseKey(key)) return e;
      const uint64_t hash = out.Prepare(key);
      BareItem value = true;
      if (Peek() == '=') {
        ++pos_;
        if (Error e = ParseBareItem(value)) return e;
      }
      out.Set(std::move(key), std::move(value), hash);
    }
    return {};
  }

  Error ParseKey(std::string& out) {
    if (!IsLower(Peek()) && Peek() != '*') return Fail("invalid key");
    const size_t start = pos_;
    while (!AtEnd() && IsKeyChar(in_[pos_])) ++pos_;
    out.assign(in_.substr(start, pos_ - start));
    return {};
  }

  Error ParseBareItem(BareItem& out) {
    const char c = Peek();
    if (c == '-' || IsDigit(c)) return ParseNumber(out);
    if (c == '"') return ParseString(out);
    if (c == '*' || IsAlpha(c)) return ParseToken(out);
    if (c == ':') return ParseByteSequence(out);
    if (c == '?') return ParseBoolean(out);
    return Fail("invalid item");
  }

  Error ParseNumber(BareItem& out) {
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    if (!IsDigit(Peek())) return Fail("expected a digit");
    const size_t start = pos_;
    size_t dot = std::string_view::npos;
    while (!AtEnd()) {
      const char c = in_[pos_];
      if (IsDigit(c)) {
        ++pos_;
      } else if (c == '.' && dot == std::string_view::npos) {
        if (pos_ - start > 12) return Fail("decimal with more than 12 integer digits");
        dot = pos_++;
      } else {
        break;
      }
      const size_t len = pos_ - start;
      if (dot == std::string_view::npos && len > 15) return Fail("integer too long");
      if (dot != std::string_view::npos && len > 16) return Fail("decimal too long");
    }
    const std::string_view digits = in_.substr(start, pos_ - start);
    int64_t whole = 0;
    const std::string_view whole_digits = digits.substr(0, std::min(digits.size(), dot - start));
    std::from_chars(whole_digits.data(), whole_digits.data() + whole_digits.size(), whole);
    if (dot == std::string_view::npos) {
      out = negative ? -whole : whole;
      return {};
    }
    const std::string_view frac = digits.substr(dot - start + 1);
    if (frac.empty()) return Fail("decimal ends with '.'");
    if (frac.size() > 3) return Fail("decimal with more than 3 fractional digits");
    int64_t thousandths = whole * 1000;
    int64_t scale = 100;
    for (char c : frac) {
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
    out = Decimal{negative ? -thousandths : thousandths};
    return {};
  }

  Error ParseString(BareItem& out) {
    ++pos_;  // '"'
    std::string text;
    while (!AtEnd()) {
      // Plain characters are taken a run at a time.
      size_t end = pos_;
      while (end < in_.size() && in_[end] != '\\' && in_[end] != '"' &&
             static_cast<unsigned char>(in_[end]) >= 0x20 &&
             static_cast<unsigned char>(in_[end]) <= 0x7e) {
        ++end;
      }
      text.append(in_.substr(pos_, end - pos_));
      pos_ = end;
      if (AtEnd()) break;
      char c = Next();
      if (c == '\\') {
        if (AtEnd()) return Fail("unterminated string");
        c = Next();
        if (c != '"' && c != '\\') return Fail("invalid escape in string");
        text += c;
      } else if (c == '"') {
        out = std::move(text);
        return {};
      } else {
        --pos_;
        return Fail("invalid character in string");
      }
    }
    return Fail("unterminated string");
  }

  Error ParseToken(BareItem& out) {
    const size_t start = pos_;
    ++pos_;
    while (!AtEnd() && (IsTokenChar(in_[pos_]) || in_[pos_] == ':' || in_[pos_] == '/')) ++pos_;
    out = Token{std::string(in_.substr(start, pos_ - start))};
    return {};
  }

  Error ParseByteSequence(BareItem& out) {
    ++pos_;  // ':'
    const size_t end = in_.find(':', pos_);
    if (end == std::string_view::npos) return Fail("unterminated byte sequence");
    std::optional<std::string> bytes = Base64Decode(in_.substr(pos_, end - pos_));
    if (!bytes) return Fail("invalid base64 in byte sequence");
    pos_ = end + 1;
    out = ByteSequence{std::move(*bytes)};
    return {};
  }

  Error ParseBoolean(BareItem& out) {
    ++pos_;  // '?'
    const char c = Peek();
    if (c != '0' && c != '1') return Fail("invalid boolean");
    ++pos_;
    out = c == '1';
    return {};
  }

  std::string_view in_;
  size_t pos_ = 0;
  ElementBudget& budget_;
};

}  // namespace

Result<Item> ParseItem(std::string_view value) {
  ElementBudget budget;
  return Parser(value, budget).Top<Item>(&Parser::ParseTopItem);
}

Result<List> ParseList(std::string_view value) {
  ElementBudget budget;
  return Parser(value, budget).Top<List>(&Parser::ParseList);
}

Result<Dictionary> ParseDictionary(std::string_view value) {
  ElementBudget budget;
  return Parser(value, budget).Top<Dictionary>(&Parser::ParseDictionary);
}

Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines) {
  ElementBudget budget;
  return ParseDictionary(lines, budget);
}

Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines,
                                   ElementBudget& budget) {
  // One line is read where it stands; several are joined first.
  std::string joined;
  for (size_t i = 0; lines.size() > 1 && i < lines.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += lines[i];
  }
  const std::string_view value = lines.size() == 1 ? lines.front() : std::string_view(joined);
  return Parser(value, budget).Top<Dictionary>(&Parser::ParseDictionary);
}

}  // namespace ciconfig::httpsig::sf
