// Request IDs: their text form, their order and their uniqueness across threads.
#include "endpoint/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace ciconfig::endpoint {
namespace {

TEST(UlidTest, TextIsCrockfordBase32WithTheTimeFirst) {
  struct Case {
    Ulid id;
    std::string text;
  };
  Ulid ones;
  ones.fill(0xFF);
  Ulid time_one{};
  time_one[5] = 1;
  Ulid random_one{};
  random_one[15] = 1;
  Ulid top_random_bit{};
  top_random_bit[6] = 0x80;
  // Bits 64 and 63, on either side of the middle of the ID: the 14th character.
  Ulid middle_bits{};
  middle_bits[7] = 0x01;
  middle_bits[8] = 0x80;
  const std::vector<Case> cases = {
      {Ulid{}, "00000000000000000000000000"},
      {ones, "7zzzzzzzzzzzzzzzzzzzzzzzzz"},
      {time_one, "00000000010000000000000000"},
      {random_one, "00000000000000000000000001"},
      // Bit 79 is the first random bit: the high bit of the 11th character.
      {top_random_bit, "0000000000g000000000000000"},
      {middle_bits, "0000000000000r000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(UlidText(c.id), c.text);
}

TEST(UlidTest, IdsOfOneMillisecondIncreaseAndShareTheTimePart) {
  UlidSource source(42);
  const uint64_t ms = 1700000000123;
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(UlidText(source.Next(ms)));
  for (size_t i = 1; i < texts.size(); ++i) {
    ASSERT_LT(texts[i - 1], texts[i]);
    ASSERT_EQ(texts[i].substr(0, 10), texts[0].substr(0, 10));
  }
  // A step of at most 2^32 - 1 each time: the top 48 random bits barely move.
  const Ulid first = source.Next(ms);
  const Ulid second = source.Next(ms);
  uint64_t first_low = 0, second_low = 0;
  for (int i = 8; i < 16; ++i) first_low = first_low << 8 | first[i];
  for (int i = 8; i < 16; ++i) second_low = second_low << 8 | second[i];
  const uint64_t step = second_low - first_low;  // modulo 2^64, so a carry does not matter
  EXPECT_GE(step, 1u);
  EXPECT_LE(step, 0xFFFFFFFFu);

  // A later millisecond sorts after; an earlier one (clock stepped back) still increases.
  const std::string later = UlidText(source.Next(ms + 1));
  EXPECT_LT(texts.back(), later);
  EXPECT_NE(later.substr(0, 10), texts[0].substr(0, 10));
  const std::string stepped_back = UlidText(source.Next(ms - 5000));
  EXPECT_LT(later, stepped_back);
  EXPECT_EQ(stepped_back.substr(0, 10), later.substr(0, 10));
}

TEST(UlidTest, TimePartIsTheMillisecond) {
  UlidSource source(7);
  const Ulid id = source.Next(0x0123456789AB);
  EXPECT_EQ((std::vector<uint8_t>(id.begin(), id.begin() + 6)),
            (std::vector<uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
}

TEST(UlidTest, ConcurrentRequestIdsAreDistinctWellFormedAndOrderedPerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewRequestID());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string& id = list[i];
      ASSERT_EQ(id.size(), 26u);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos) << id;
      ASSERT_LE(id[0], '7');
      if (i > 0) {
        ASSERT_LT(list[i - 1], id);
      }
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace ciconfig::endpoint
