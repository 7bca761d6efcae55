// Structured field values of HTTP (RFC 8941): the data model, a strict parser and the
// canonical serializer. Signatures are computed over canonical serializations, so a value
// read here and written back must come out byte for byte as every other implementation
// writes it. Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "httpsig/ordered_map.h"

namespace ciconfig::httpsig::sf {

struct Token {
  std::string name;
  bool operator==(const Token&) const = default;
};

// A decimal held exactly as a count of thousandths: the wire form carries at most three
// fractional digits.
struct Decimal {
  int64_t thousandths = 0;
  bool operator==(const Decimal&) const = default;

  // The decimal nearest to `value` at three fractional digits, ties to even, taken from the
  // shortest decimal text of `value` (so 0.0025 gives 0.002). Fails beyond the int64 range.
  static Result<Decimal> FromDouble(double value);
};

struct ByteSequence {
  std::string bytes;
  bool operator==(const ByteSequence&) const = default;
};

// Integer, decimal, string, token, byte sequence or boolean.
using BareItem = std::variant<int64_t, Decimal, std::string, Token, ByteSequence, bool>;

// Parameters and dictionaries keep their keys in the order of first appearance; a repeated
// key replaces the value in place.
using httpsig::OrderedMap;
using Parameters = OrderedMap<BareItem>;

struct Item {
  BareItem value;
  Parameters params;
  bool operator==(const Item&) const = default;
};

struct InnerList {
  std::vector<Item> items;
  Parameters params;
  bool operator==(const InnerList&) const = default;
};

// A member of a list or a dictionary.
using Member = std::variant<Item, InnerList>;
using List = std::vector<Member>;
using Dictionary = OrderedMap<Member>;

// What structured fields may hold, counting repeated keys each time. Far above what any
// real field carries (the CI server's Signature-Input is one member with a few parameters).
// Each bound of one container is at or above the format's minimums (1,024 members, 256 items
// of an inner list, 256 parameters). The bound of all elements takes those one at a time and
// a good part of them together (1,024 members of 15 parameters each), while a head of 1 MiB
// could otherwise hold half a million elements, each built in memory; it holds for each
// parse, or for the fields of one request when they share an ElementBudget. Parsing stops at
// the first excess, so what fields cost is bounded whatever their length.
inline constexpr size_t kMaxMembers = 1024;         // of a list or a dictionary
inline constexpr size_t kMaxInnerListItems = 1024;  // of one inner list
inline constexpr size_t kMaxParameters = 1024;      // of one item or inner list
inline constexpr size_t kMaxFieldElements = 16384;  // members, items and parameters in all

// The elements (members, items and parameters) that parses sharing it may still build.
class ElementBudget {
 public:
  // Takes one element; false when none is left.
  bool Take() {
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  size_t left_ = kMaxFieldElements;
};

// Parsers of one field value. Several field lines of one field are parsed as their values
// joined with ", ". The error text says what is wrong and where; past a bound above, it names
// the bound. Without `budget`, each parse has kMaxFieldElements to itself.
Result<Item> ParseItem(std::string_view value);
Result<List> ParseList(std::string_view value);
Result<Dictionary> ParseDictionary(std::string_view value);
Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines);
Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines,
                                   ElementBudget& budget);

// Canonical serializers. They fail on values that have no wire form (an integer beyond 15
// digits, an invalid key or token, a string outside printable ASCII).
Result<std::string> Serialize(const BareItem& value);
Result<std::string> Serialize(const Parameters& params);
Result<std::string> Serialize(const Item& item);
Result<std::string> Serialize(const InnerList& list);
Result<std::string> Serialize(const Member& member);
Result<std::string> Serialize(const List& list);
Result<std::string> Serialize(const Dictionary& dict);

// The same, appended to `out`; on failure `out` holds a partial text.
Error SerializeTo(std::string& out, const Item& item);
Error SerializeTo(std::string& out, const InnerList& list);

// The plain text of a bare item, as messages show it: a string or token as is, a byte
// sequence in base64, a number in decimal, a boolean as true or false.
std::string PlainText(const BareItem& value);

}  // namespace ciconfig::httpsig::sf
