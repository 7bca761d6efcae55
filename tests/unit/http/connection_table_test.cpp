// Which connection the table chooses to make room at the cap, across the parts of several
// event loops, from the times their connections began waiting.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <optional>

namespace ciconfig::http {
namespace {

using namespace std::chrono_literals;
using Room = ConnectionTable::Room;
using Clock = ConnectionTable::Clock;

std::optional<std::pair<size_t, Room>> Chosen(const ConnectionTable& table, bool arrived_whole,
                                              Clock::time_point now) {
  const std::optional<ConnectionTable::Choice> choice = table.ChooseRoom(arrived_whole, now);
  if (!choice) return std::nullopt;
  return std::make_pair(choice->part, choice->room);
}

// Stalled exchanges first, longest first across the parts; then idle connections; and only for
// a new connection whose request arrived whole, an exchange that has not stalled.
TEST(ConnectionTableTest, ChoosesTheStalledThenTheIdleThenForAWholeRequestAnyExchange) {
  ConnectionTable table(2, 1s);
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  ConnectionTable::Entry a, b, c;
  const auto part0 = std::make_pair(size_t{0}, Room::kIdle);

  EXPECT_EQ(Chosen(table, true, t0), std::nullopt);
  table.part(1).InExchange(a, at(0ms));
  table.part(0).InExchange(b, at(100ms));
  EXPECT_EQ(Chosen(table, false, at(200ms)), std::nullopt);
  EXPECT_EQ(Chosen(table, true, at(200ms)), std::make_pair(size_t{1}, Room::kInExchange));

  table.part(0).Idle(c, at(300ms));
  EXPECT_EQ(Chosen(table, false, at(400ms)), part0);
  EXPECT_EQ(Chosen(table, true, at(400ms)), part0);

  // Time passes and the exchanges stall, the one that began earlier first, before the idle.
  EXPECT_EQ(Chosen(table, false, at(1050ms)), std::make_pair(size_t{1}, Room::kStalled));
  EXPECT_EQ(Chosen(table, true, at(1150ms)), std::make_pair(size_t{1}, Room::kStalled));
  ConnectionTable::Room room;
  EXPECT_EQ(table.part(1).TakeRoom(false, at(1150ms), 1s, &room), &a);
  EXPECT_EQ(room, Room::kStalled);
  EXPECT_EQ(Chosen(table, false, at(1150ms)), std::make_pair(size_t{0}, Room::kStalled));

  // A part takes the connection it holds that makes room first, whatever was chosen.
  EXPECT_EQ(table.part(1).TakeRoom(true, at(1150ms), 1s, &room), nullptr);
  EXPECT_EQ(table.part(0).TakeRoom(false, at(1050ms), 1s, &room), &c);
  EXPECT_EQ(room, Room::kIdle);
  EXPECT_EQ(table.part(0).TakeRoom(false, at(1050ms), 1s, &room), nullptr);
  EXPECT_EQ(table.part(0).TakeRoom(true, at(1050ms), 1s, &room), &b);
  EXPECT_EQ(room, Room::kInExchange);
  EXPECT_EQ(Chosen(table, true, at(1150ms)), std::nullopt);

  // An exchange counts from when it began waiting, however often it waits again.
  table.part(0).Idle(c, at(1100ms));
  table.part(0).InExchange(c, at(1200ms));
  table.part(0).InExchange(c, at(2000ms));
  EXPECT_EQ(Chosen(table, false, at(2250ms)), std::make_pair(size_t{0}, Room::kStalled));
  table.part(0).Busy(c);
  EXPECT_EQ(Chosen(table, true, at(2250ms)), std::nullopt);
}

}  // namespace
}  // namespace ciconfig::http
