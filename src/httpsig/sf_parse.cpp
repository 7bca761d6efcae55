// The parsing algorithms of RFC 8941 section 4.2, one method per rule, over one field value.
// Each rule comes in two forms: one builds the value, the other only checks it, for the
// members of a dictionary that the caller does not want. Both read the same characters and
// fail at the same place with the same reason.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <type_traits>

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

// What a rule that only checks produces: nothing, so it allocates nothing.
struct Checked {
  Checked() = default;
  template <typename T>
  Checked& operator=(T&&) {
    return *this;
  }
};
struct CheckedItem {
  Checked value;
  Checked params;
};

// The types a rule fills: the values themselves when `kBuild`, placeholders otherwise.
template <bool kBuild>
struct Out {
  using Bare = BareItem;
  using Params = Parameters;
  using Item = sf::Item;
  using Member = sf::Member;
};
template <>
struct Out<false> {
  using Bare = Checked;
  using Params = Checked;
  using Item = CheckedItem;
  using Member = Checked;
};

// Whether a rule that fills `Bare` builds the value.
template <typename Bare>
constexpr bool kBuilds = std::is_same_v<Bare, BareItem>;

class Parser {
 public:
  // Without `selected`, a dictionary's members are all built; with it, only those whose keys
  // it holds.
  Parser(std::string_view input, ElementBudget& budget, const MemberKeys* selected = nullptr)
      : in_(input), budget_(budget), selected_(selected) {}

  // The top-level rule: leading and trailing spaces are allowed around the value, nothing
  // else may follow it.
  template <typename T, typename Rule>
  Result<T> Top(Rule rule) {
    SkipSP();
    T out;
    if ((this->*rule)(out)) {
      SkipSP();
      if (AtEnd()) return out;
      Fail("unexpected trailing characters");
    }
    return std::move(error_);
  }

  bool ParseList(List& out) {
    while (!AtEnd()) {
      if (out.size() == kMaxMembers) {
        return OverLimit("list with more than", kMaxMembers, "members");
      }
      if (!CountElement(pos_)) return false;
      Member member;
      if (!ParseItemOrInnerList<true>(member)) return false;
      out.push_back(std::move(member));
      SkipOWS();
      if (AtEnd()) return true;
      if (Next() != ',') return Fail("expected a comma between list members");
      SkipOWS();
      if (AtEnd()) return Fail("trailing comma in list");
    }
    return true;
  }

  bool ParseDictionary(Dictionary& out) {
    // Repeated keys replace a member in place, so the members parsed are counted apart.
    for (size_t members = 0; !AtEnd(); ++members) {
      if (members == kMaxMembers) {
        return OverLimit("dictionary with more than", kMaxMembers, "members");
      }
      const size_t start = pos_;
      std::string_view key;
      if (!ParseKey(key)) return false;
      if (selected_ == nullptr || selected_->Has(key)) {
        if (!CountElement(start)) return false;
        const uint64_t hash = out.Prepare(key);
        Member member;
        if (!ParseMemberValue<true>(member)) return false;
        out.Set(std::string(key), std::move(member), hash);
      } else {
        Checked member;
        if (!ParseMemberValue<false>(member)) return false;
      }
      SkipOWS();
      if (AtEnd()) return true;
      if (Next() != ',') return Fail("expected a comma between dictionary members");
      SkipOWS();
      if (AtEnd()) return Fail("trailing comma in dictionary");
    }
    return true;
  }

  // A top-level item counts as one element, like a member.
  bool ParseTopItem(Item& out) {
    if (!CountElement(pos_)) return false;
    return ParseItem<true>(out);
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
  // Each rule returns false on failure, which Fail records: the rules run once per element,
  // and an Error per call would cost as much as the element.
  bool Fail(std::string_view what, size_t at) {
    error_ = Error(std::string(what) + " at offset " + std::to_string(at));
    return false;
  }
  bool Fail(std::string_view what) { return Fail(what, pos_); }
  bool OverLimit(std::string_view what, size_t limit, std::string_view of,
                 size_t at = std::string_view::npos) {
    return Fail(std::string(what) + " " + std::to_string(limit) + " " + std::string(of),
                at == std::string_view::npos ? pos_ : at);
  }
  // Counts one more member, item or parameter, the one that begins at `at`, against the
  // budget.
  bool CountElement(size_t at) {
    if (!budget_.Take()) {
      return OverLimit("structured fields with more than", kMaxFieldElements,
                       "members, items and parameters", at);
    }
    return true;
  }

  // A dictionary member's value after its key: "=" and an item or inner list, or parameters
  // alone (the value true).
  template <bool kBuild>
  bool ParseMemberValue(typename Out<kBuild>::Member& out) {
    if (Peek() == '=') {
      ++pos_;
      return ParseItemOrInnerList<kBuild>(out);
    }
    typename Out<kBuild>::Item item;
    item.value = true;
    if (!ParseParameters<kBuild>(item.params)) return false;
    out = std::move(item);
    return true;
  }

  template <bool kBuild>
  [[gnu::always_inline]] bool ParseItem(typename Out<kBuild>::Item& out) {
    if (!ParseBareItem<kBuild>(out.value)) return false;
    return Peek() != ';' || ParseParameters<kBuild>(out.params);
  }

  template <bool kBuild>
  bool ParseItemOrInnerList(typename Out<kBuild>::Member& out) {
    if (Peek() == '(') return ParseInnerList<kBuild>(out);
    typename Out<kBuild>::Item item;
    if (!ParseItem<kBuild>(item)) return false;
    out = std::move(item);
    return true;
  }

  template <bool kBuild>
  bool ParseInnerList(typename Out<kBuild>::Member& out) {
    ++pos_;  // '('
    [[maybe_unused]] std::conditional_t<kBuild, InnerList, Checked> list;
    if constexpr (kBuild) list.items.reserve(4);
    for (size_t items = 0; !AtEnd(); ++items) {
      SkipSP();
      if (Peek() == ')') {
        ++pos_;
        if constexpr (kBuild) {
          if (!ParseParameters<true>(list.params)) return false;
          out = std::move(list);
          return true;
        } else {
          Checked params;
          return ParseParameters<false>(params);
        }
      }
      if (items == kMaxInnerListItems) {
        return OverLimit("inner list with more than", kMaxInnerListItems, "items");
      }
      typename Out<kBuild>::Item item;
      if constexpr (kBuild) {
        if (!CountElement(pos_)) return false;
      }
      if (!ParseItem<kBuild>(item)) return false;
      if constexpr (kBuild) list.items.push_back(std::move(item));
      if (Peek() != ' ' && Peek() != ')') return Fail("expected a space or ')' in inner list");
    }
    return Fail("unterminated inner list");
  }

  template <bool kBuild>
  bool ParseParameters(typename Out<kBuild>::Params& out) {
    if constexpr (kBuild) {
      if (Peek() == ';' && out.empty()) out.reserve(4);
    }
    // Repeated keys replace a parameter in place, so the parameters parsed are counted apart.
    for (size_t params = 0; Peek() == ';'; ++params) {
      if (params == kMaxParameters) {
        return OverLimit("more than", kMaxParameters, "parameters");
      }
      if constexpr (kBuild) {
        if (!CountElement(pos_)) return false;
      }
      ++pos_;
      SkipSP();
      std::string_view key;
      if (!ParseKey(key)) return false;
      [[maybe_unused]] uint64_t hash = 0;
      if constexpr (kBuild) hash = out.Prepare(key);
      typename Out<kBuild>::Bare value;
      value = true;
      if (Peek() == '=') {
        ++pos_;
        if (!ParseBareItem<kBuild>(value)) return false;
      }
      if constexpr (kBuild) out.Set(std::string(key), std::move(value), hash);
    }
    return true;
  }

  bool ParseKey(std::string_view& out) {
    if (!IsLower(Peek()) && Peek() != '*') return Fail("invalid key");
    const size_t start = pos_;
    while (!AtEnd() && IsKeyChar(in_[pos_])) ++pos_;
    out = in_.substr(start, pos_ - start);
    return true;
  }

  template <bool kBuild>
  [[gnu::always_inline]] bool ParseBareItem(typename Out<kBuild>::Bare& out) {
    const char c = Peek();
    if (c == '-' || IsDigit(c)) return ParseNumber(out);
    if (c == '"') return ParseString<kBuild>(out);
    if (c == '*' || IsAlpha(c)) return ParseToken(out);
    if (c == ':') return ParseByteSequence<kBuild>(out);
    if (c == '?') return ParseBoolean(out);
    return Fail("invalid item");
  }

  template <typename Bare>
  [[gnu::always_inline]] bool ParseNumber(Bare& out) {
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
    const std::string_view digits(in_.data() + start, pos_ - start);
    if (dot != std::string_view::npos) {
      dot -= start;
      const size_t fraction = digits.size() - dot - 1;
      if (fraction == 0) return Fail("decimal ends with '.'");
      if (fraction > 3) return Fail("decimal with more than 3 fractional digits");
    }
    if constexpr (kBuilds<Bare>) out = NumberValue(digits, dot, negative);
    return true;
  }

  // The integer or decimal of `digits`, whose '.' is at `dot` (npos for an integer).
  static BareItem NumberValue(std::string_view digits, size_t dot, bool negative) {
    int64_t whole = 0;
    const std::string_view whole_digits = digits.substr(0, std::min(digits.size(), dot));
    std::from_chars(whole_digits.data(), whole_digits.data() + whole_digits.size(), whole);
    if (dot == std::string_view::npos) return negative ? -whole : whole;
    int64_t thousandths = whole * 1000;
    int64_t scale = 100;
    for (char c : digits.substr(dot + 1)) {
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
    return Decimal{negative ? -thousandths : thousandths};
  }

  template <bool kBuild>
  bool ParseString(typename Out<kBuild>::Bare& out) {
    ++pos_;  // '"'
    [[maybe_unused]] std::conditional_t<kBuild, std::string, Checked> text;
    while (!AtEnd()) {
      // Plain characters are taken a run at a time.
      size_t end = pos_;
      while (end < in_.size() && in_[end] != '\\' && in_[end] != '"' &&
             static_cast<unsigned char>(in_[end]) >= 0x20 &&
             static_cast<unsigned char>(in_[end]) <= 0x7e) {
        ++end;
      }
      if constexpr (kBuild) text.append(in_.substr(pos_, end - pos_));
      pos_ = end;
      if (AtEnd()) break;
      char c = Next();
      if (c == '\\') {
        if (AtEnd()) return Fail("unterminated string");
        c = Next();
        if (c != '"' && c != '\\') return Fail("invalid escape in string");
        if constexpr (kBuild) text += c;
      } else if (c == '"') {
        out = std::move(text);
        return true;
      } else {
        --pos_;
        return Fail("invalid character in string");
      }
    }
    return Fail("unterminated string");
  }

  template <typename Bare>
  bool ParseToken(Bare& out) {
    const size_t start = pos_;
    ++pos_;
    while (!AtEnd() && (IsTokenChar(in_[pos_]) || in_[pos_] == ':' || in_[pos_] == '/')) ++pos_;
    if constexpr (kBuilds<Bare>) out = Token{std::string(in_.substr(start, pos_ - start))};
    return true;
  }

  template <bool kBuild>
  bool ParseByteSequence(typename Out<kBuild>::Bare& out) {
    ++pos_;  // ':'
    const size_t end = in_.find(':', pos_);
    if (end == std::string_view::npos) return Fail("unterminated byte sequence");
    const std::string_view text = in_.substr(pos_, end - pos_);
    if constexpr (kBuild) {
      std::optional<std::string> bytes = Base64Decode(text);
      if (!bytes) return Fail("invalid base64 in byte sequence");
      out = ByteSequence{std::move(*bytes)};
    } else {
      if (!IsBase64(text)) return Fail("invalid base64 in byte sequence");
    }
    pos_ = end + 1;
    return true;
  }

  template <typename Bare>
  bool ParseBoolean(Bare& out) {
    ++pos_;  // '?'
    const char c = Peek();
    if (c != '0' && c != '1') return Fail("invalid boolean");
    ++pos_;
    out = c == '1';
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  ElementBudget& budget_;
  const MemberKeys* selected_;
  Error error_;
};

// The field's lines joined with ", " in `joined`, or the one line where it stands.
std::string_view JoinedValue(const std::vector<std::string_view>& lines, std::string& joined) {
  if (lines.size() == 1) return lines.front();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += lines[i];
  }
  return joined;
}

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
  std::string joined;
  return Parser(JoinedValue(lines, joined), budget).Top<Dictionary>(&Parser::ParseDictionary);
}

Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines,
                                   const MemberKeys& keys, ElementBudget& budget) {
  std::string joined;
  return Parser(JoinedValue(lines, joined), budget, &keys)
      .Top<Dictionary>(&Parser::ParseDictionary);
}

}  // namespace ciconfig::httpsig::sf
