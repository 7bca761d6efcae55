// Structured fields: whatever parses must serialise, and the serialisation must parse back to
// the same value and serialise to the same text again. The first byte picks item, list or
// dictionary; a dictionary is also parsed as field lines split at '\n', which must equal the
// lines joined with ", ". Every key of a parsed dictionary or parameter list is found where
// it stands, once. A dictionary read for some of its members gives those members as the whole
// dictionary holds them, and fails where and as the whole one fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "httpsig/structured_fields.h"

namespace sf = ciconfig::httpsig::sf;
using ciconfig::fuzz::Check;

namespace {

// Each key finds its own entry: keys are unique, and lookups (scanned or indexed) agree with
// the order kept.
template <typename V>
void CheckLookups(const sf::OrderedMap<V>& map) {
  for (const auto& [key, value] : map) {
    Check(map.Find(key) == &value, "a key finds its own entry", key);
  }
}

void CheckLookups(const sf::Item& item) { CheckLookups(item.params); }
void CheckLookups(const sf::Member& member) {
  if (const auto* item = std::get_if<sf::Item>(&member)) return CheckLookups(*item);
  const auto& list = std::get<sf::InnerList>(member);
  CheckLookups(list.params);
  for (const sf::Item& item : list.items) CheckLookups(item);
}
void CheckLookups(const sf::List& list) {
  for (const sf::Member& member : list) CheckLookups(member);
}
void CheckLookups(const sf::Dictionary& dict) {
  CheckLookups<sf::Member>(dict);
  for (const auto& [key, member] : dict) CheckLookups(member);
}

template <typename Value, typename ParseFn>
void RoundTrip(std::string_view input, ParseFn parse) {
  const ciconfig::Result<Value> parsed = parse(input);
  if (!parsed.ok()) {
    Check(!parsed.error().message().empty(), "a parse error has a message");
    return;
  }
  CheckLookups(parsed.value());
  const ciconfig::Result<std::string> text = sf::Serialize(parsed.value());
  Check(text.ok(), "a parsed value serialises", text.error().message());
  const ciconfig::Result<Value> again = parse(text.value());
  Check(again.ok(), "the serialisation parses", text.value());
  Check(again.value() == parsed.value(), "the serialisation parses to the same value",
        text.value());
  const ciconfig::Result<std::string> text_again = sf::Serialize(again.value());
  Check(text_again.ok() && text_again.value() == text.value(), "serialisation is canonical",
        text.value());
}

void SplitLines(std::string_view input) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += lines[i];
  }
  const auto by_lines = sf::ParseDictionary(lines);
  const auto by_join = sf::ParseDictionary(std::string_view(joined));
  Check(by_lines.ok() == by_join.ok(), "field lines parse as their values joined with \", \"");
  if (by_lines.ok()) Check(by_lines.value() == by_join.value(), "field lines give the same value");
}

// Every other key of the whole dictionary, and one no dictionary has; "a" and "b" too when it
// fails.
void SelectedMembers(std::string_view input) {
  const auto whole = sf::ParseDictionary(input);
  std::vector<std::string> chosen = {"Absent"};  // never a key: keys are lower case
  if (whole.ok()) {
    bool take = true;
    for (const auto& [key, member] : whole.value()) {
      if (take) chosen.push_back(key);
      take = !take;
    }
  } else {
    chosen.insert(chosen.end(), {"a", "b"});
  }
  sf::MemberKeys keys;
  for (const std::string& key : chosen) keys.Add(key);
  sf::ElementBudget budget;
  const auto selected = sf::ParseDictionary(std::vector<std::string_view>{input}, keys, budget);
  if (!whole.ok()) {
    // Members only checked take nothing from the bound of elements built, so a dictionary past
    // it may be read for some of its members.
    if (whole.error().message().starts_with("structured fields with more than")) return;
    Check(!selected.ok(), "a dictionary that fails whole fails for some members", input);
    Check(selected.error().message() == whole.error().message(),
          "a dictionary fails for some members as it fails whole", selected.error().message());
    return;
  }
  Check(selected.ok(), "a dictionary that parses whole parses for some members",
        selected.ok() ? "" : selected.error().message());
  Check(selected.value().size() == chosen.size() - 1, "only the members asked for are built");
  for (size_t i = 1; i < chosen.size(); ++i) {
    const sf::Member* member = selected.value().Find(chosen[i]);
    Check(member != nullptr && *member == *whole.value().Find(chosen[i]),
          "a member asked for is built as the whole dictionary holds it", chosen[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      RoundTrip<sf::Item>(input, [](std::string_view v) { return sf::ParseItem(v); });
      break;
    case 1:
      RoundTrip<sf::List>(input, [](std::string_view v) { return sf::ParseList(v); });
      break;
    default:
      RoundTrip<sf::Dictionary>(input, [](std::string_view v) { return sf::ParseDictionary(v); });
      SplitLines(input);
      SelectedMembers(input);
      break;
  }
  return 0;
}
