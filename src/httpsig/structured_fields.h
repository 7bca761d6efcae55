// Structured field values of HTTP (RFC 8941): the data model, a strict parser and the
// canonical serializer. Signatures are computed over canonical serializations, so a value
// read here and written back must come out byte for byte as every other implementation
// writes it. Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
// of an inner list, 256 parameters), and holds for every container that is read, whether it
// is built or only checked. What is built in memory is bounded as well, since a head of
// 1 MiB could hold half a million elements and each costs some 120 ns to build: the bound of
// all elements built holds for each parse, or for the fields of one request when they share
// an ElementBudget. It takes a member at the minimums one at a time (1,024 members, or 256
// items, or 256 parameters) and a good part of them together (an inner list of 63 items of
// 256 parameters each, some 2 ms to build; all 66,049 elements of a member at every minimum
// would take 8.6 ms). The members of a dictionary that a parse only checks build nothing and
// are not counted, so a dictionary at all the minimums at once (1,024 members of 256
// parameters each) is read whole when one of its members is wanted. Parsing stops at the
// first excess, so what fields cost is bounded whatever their length.
inline constexpr size_t kMaxMembers = 1024;         // of a list or a dictionary
inline constexpr size_t kMaxInnerListItems = 1024;  // of one inner list
inline constexpr size_t kMaxParameters = 1024;      // of one item or inner list
inline constexpr size_t kMaxFieldElements = 16384;  // members, items and parameters built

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

// The keys of the dictionary members that a parse is to build.
class MemberKeys {
 public:
  MemberKeys() = default;
  MemberKeys(std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) Add(key);
  }
  void Add(std::string_view key) { keys_.FindOrAdd(std::string(key)); }
  bool Has(std::string_view key) const { return keys_.Find(key) != nullptr; }

 private:
  OrderedMap<bool> keys_;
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
// The same, building only the members whose keys are in `keys` (of a key given more than once,
// its last member). Every other member is read as strictly, so the field fails where and as it
// would when built whole, but nothing of it is built or taken from `budget`.
Result<Dictionary> ParseDictionary(const std::vector<std::string_view>& lines,
                                   const MemberKeys& keys, ElementBudget& budget);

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
