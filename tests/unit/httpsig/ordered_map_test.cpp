// Keys of parameters and dictionaries: first positions kept, last values taken, at sizes on
// both sides of the point where the map starts to index its keys, and through the parser
// with members and parameters by the thousand, as many as a field may hold. Expected texts come
// from a plain model built here (a list of keys in order and the last text of each), not from the
// code under test.
#include "httpsig/ordered_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "httpsig/structured_fields.h"

namespace ciconfig::httpsig {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

TEST(OrderedMap, KeepsFirstPositionsAndTakesLastValuesAtEverySize) {
  for (const int n : {1, 8, 9, 16, 17, 33, 1000, 20000}) {
    SCOPED_TRACE("keys: " + std::to_string(n));
    OrderedMap<int> map;
    for (int i = 0; i < n; ++i) map.Set(Key(i), i);
    // Every third key again, last ones first, with a new value.
    for (int i = n - 1; i >= 0; --i) {
      if (i % 3 == 0) map.Set(Key(i), -i - 1);
    }
    ASSERT_EQ(map.size(), static_cast<size_t>(n));
    int i = 0;
    for (const auto& [key, value] : map) {
      EXPECT_EQ(key, Key(i));
      EXPECT_EQ(value, i % 3 == 0 ? -i - 1 : i);
      ++i;
    }
    for (int j = 0; j < n; ++j) {
      const int* found = map.Find(Key(j));
      ASSERT_NE(found, nullptr) << Key(j);
      EXPECT_EQ(*found, j % 3 == 0 ? -j - 1 : j);
    }
    EXPECT_EQ(map.Find(Key(n)), nullptr);
    EXPECT_EQ(map.Find("k"), nullptr);
    EXPECT_EQ(map.Find(""), nullptr);
  }
}

TEST(OrderedMap, FindOrAddReturnsTheStoredValueOrAddsOneAtTheEnd) {
  OrderedMap<std::vector<int>> map;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) map.FindOrAdd(Key(i % 20)).push_back(round * 100 + i);
  }
  ASSERT_EQ(map.size(), 20u);
  int i = 0;
  for (const auto& [key, values] : map) {
    EXPECT_EQ(key, Key(i));
    // Key i was named at i, i + 20 and, below 10, i + 40, in each of three rounds.
    std::vector<int> expected;
    for (int round = 0; round < 3; ++round) {
      for (int at = i; at < 50; at += 20) expected.push_back(round * 100 + at);
    }
    EXPECT_EQ(values, expected) << key;
    ++i;
  }
}

TEST(OrderedMap, CopiesLookUpOnTheirOwnAndCompareByEntriesInOrder) {
  OrderedMap<int> original;
  for (int i = 0; i < 100; ++i) original.Set(Key(i), i);
  OrderedMap<int> copy = original;
  EXPECT_TRUE(copy == original);
  copy.Set(Key(5), 500);
  copy.Set(Key(100), 100);
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(*original.Find(Key(5)), 5);
  EXPECT_EQ(original.Find(Key(100)), nullptr);
  EXPECT_EQ(*copy.Find(Key(5)), 500);
  EXPECT_EQ(*copy.Find(Key(100)), 100);

  // The same entries stored in another order, or through repeated stores, compare by what
  // was kept.
  OrderedMap<int> reversed;
  for (int i = 99; i >= 0; --i) reversed.Set(Key(i), i);
  EXPECT_FALSE(reversed == original);
  OrderedMap<int> restored;
  for (int i = 0; i < 100; ++i) restored.Set(Key(i), -1);
  for (int i = 0; i < 100; ++i) restored.Set(Key(i), i);
  EXPECT_TRUE(restored == original);
  // A small map, scanned rather than indexed, equals one built the same way.
  EXPECT_TRUE((OrderedMap<int>{{"a", 1}, {"b", 2}, {"a", 3}}) ==
              (OrderedMap<int>{{"a", 3}, {"b", 2}}));
}

// A plain model of a dictionary or parameter list: keys in order of first appearance and the
// last text stored under each.
struct Model {
  std::vector<std::string> order;
  std::map<std::string, std::string> text;

  void Store(const std::string& key, const std::string& value) {
    if (text.find(key) == text.end()) order.push_back(key);
    text[key] = value;
  }
  // A member or parameter as written: the key alone for a true value.
  static std::string Written(const std::string& key, const std::string& value) {
    return value == "?1" ? key : key + "=" + value;
  }
  std::string Members() const {
    std::string out;
    for (const std::string& key : order)
      out += (out.empty() ? "" : ", ") + Written(key, text.at(key));
    return out;
  }
  std::string Parameters() const {
    std::string out;
    for (const std::string& key : order) out += ";" + Written(key, text.at(key));
    return out;
  }
};

TEST(StructuredFieldKeys, RepeatedDictionaryKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  Model model;
  std::vector<std::string> lines(3);
  // Three field lines, 1,024 members in all (as many as a dictionary holds); keys come back
  // across lines, with values of other kinds.
  for (int i = 0; i < 1024; ++i) {
    const std::string key = "m" + std::to_string(i % 700);
    std::string value;
    if (i % 5 == 0) {
      value = "(a b);p=" + std::to_string(i);
    } else if (i % 7 == 0) {
      value = "?1";
    } else {
      value = std::to_string(i) + ";x;y=\"" + std::to_string(i) + "\"";
    }
    model.Store(key, value);
    std::string& line = lines[static_cast<size_t>(i) / 342];
    line += (line.empty() ? "" : ",  ") + Model::Written(key, value);
  }
  const Result<sf::Dictionary> dict =
      sf::ParseDictionary(std::vector<std::string_view>(lines.begin(), lines.end()));
  ASSERT_TRUE(dict.ok()) << dict.error().message();
  EXPECT_EQ(dict.value().size(), 700u);
  const Result<std::string> text = sf::Serialize(dict.value());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), model.Members());

  // Lookups find the last value of each key.
  for (const std::string& key : model.order) {
    const sf::Member* member = dict.value().Find(key);
    ASSERT_NE(member, nullptr) << key;
    EXPECT_EQ(sf::Serialize(*member).value(), model.text.at(key)) << key;
  }
  EXPECT_EQ(dict.value().Find("m700"), nullptr);
}

TEST(StructuredFieldKeys, RepeatedParametersAreOverwrittenInPlaceOnItemsAndInnerLists) {
  // An item whose 1,024 parameters (as many as it may have) name 400 keys, in a shuffled
  // order.
  Model item_params;
  std::string item_text = "tok";
  for (int i = 0; i < 1024; ++i) {
    const std::string key = "p" + std::to_string((i * 7) % 400);
    const std::string value = i % 4 == 0   ? "?1"
                              : i % 4 == 1 ? std::to_string(i)
                                           : "t" + std::to_string(i);
    item_params.Store(key, value);
    item_text += ";" + Model::Written(key, value);
  }
  const Result<sf::Item> item = sf::ParseItem(item_text);
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item.value().params.size(), 400u);
  EXPECT_EQ(sf::Serialize(item.value()).value(), "tok" + item_params.Parameters());

  // An inner list whose parameters come twice: all keys first, then each again, last first,
  // with another value.
  Model list_params;
  std::string list_text = "(\"a\" \"b\")";
  for (const std::string& key : item_params.order) {
    list_params.Store(key, "0");
    list_text += ";" + Model::Written(key, "0");
  }
  for (auto key = item_params.order.rbegin(); key != item_params.order.rend(); ++key) {
    list_params.Store(*key, item_params.text.at(*key));
    list_text += ";" + Model::Written(*key, item_params.text.at(*key));
  }
  const Result<sf::List> list = sf::ParseList(list_text);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(sf::Serialize(list.value()).value(), "(\"a\" \"b\")" + list_params.Parameters());
}

// "q0=0;q1=1;...": `count` parameters.
std::string Params(int count) {
  std::string params;
  for (int i = 0; i < count; ++i) params += ";q" + std::to_string(i) + "=" + std::to_string(i);
  return params;
}

TEST(StructuredFieldKeys, TheMinimumsOfTheFormatParse) {
  // 1,024 members with 15 parameters each: the 16,384 elements a field may hold.
  std::string members;
  for (int i = 0; i < 1024; ++i) {
    if (i > 0) members += ", ";
    members += "m" + std::to_string(i) + "=" + std::to_string(i) + Params(15);
  }
  const Result<sf::Dictionary> dict = sf::ParseDictionary(members);
  ASSERT_TRUE(dict.ok()) << dict.error().message();
  ASSERT_EQ(dict.value().size(), 1024u);
  for (const auto& [key, member] : dict.value()) {
    ASSERT_TRUE(std::holds_alternative<sf::Item>(member)) << key;
    EXPECT_EQ(std::get<sf::Item>(member).params.size(), 15u) << key;
  }
  EXPECT_EQ(sf::Serialize(dict.value()).value(), members);

  // An inner list of 256 items with 61 parameters each, and 256 parameters of its own.
  std::string items;
  for (int i = 0; i < 256; ++i) items += (i > 0 ? " " : "") + std::to_string(i) + Params(61);
  const std::string list_text = "(" + items + ")" + Params(256);
  const Result<sf::List> list = sf::ParseList(list_text);
  ASSERT_TRUE(list.ok()) << list.error().message();
  const auto& inner_list = std::get<sf::InnerList>(list.value().at(0));
  EXPECT_EQ(inner_list.items.size(), 256u);
  EXPECT_EQ(inner_list.params.size(), 256u);
  EXPECT_EQ(sf::Serialize(list.value()).value(), list_text);

  // An item with 256 parameters.
  const std::string item_text = "tok" + Params(256);
  const Result<sf::Item> item = sf::ParseItem(item_text);
  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_EQ(item.value().params.size(), 256u);
  EXPECT_EQ(sf::Serialize(item.value()).value(), item_text);
}

}  // namespace
}  // namespace ciconfig::httpsig
