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

using Arrived = ConnectionTable::Arrived;

std::optional<std::pair<size_t, Room>> Chosen(const ConnectionTable& table, Arrived arrived,
                                              Clock::time_point now) {
  const std::optional<ConnectionTable::Choice> choice = table.ChooseRoom(arrived, now);
  if (!choice) return std::nullopt;
  return std::make_pair(choice->part, choice->room);
}

// Stalled exchanges first, longest first across the parts; then idle connections; then, for a
// new connection whose request arrived whole, any exchange, and for one whose head did, a head
// still arriving.
TEST(ConnectionTableTest, ChoosesTheStalledThenTheIdleThenWhatTheNewConnectionOutdid) {
  ConnectionTable table(2, 1s);
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  ConnectionTable::Entry a, b, c;
  const auto part0_idle = std::make_pair(size_t{0}, Room::kIdle);
  const auto part1_exchange = std::make_pair(size_t{1}, Room::kInExchange);

  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, t0), std::nullopt);
  table.part(1).InHead(a, at(0ms));
  table.part(0).InBody(b, at(100ms));
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(200ms)), std::nullopt);
  EXPECT_EQ(Chosen(table, Arrived::kAHead, at(200ms)), part1_exchange);
  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, at(200ms)), part1_exchange);
  table.part(1).InBody(a, at(150ms));
  EXPECT_EQ(Chosen(table, Arrived::kAHead, at(200ms)), std::nullopt);
  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, at(200ms)),
            std::make_pair(size_t{0}, Room::kInExchange));

  table.part(0).Idle(c, at(300ms));
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(400ms)), part0_idle);
  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, at(400ms)), part0_idle);

  // Time passes and the exchanges stall, the one that began waiting earlier first, before the
  // idle connection.
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(1100ms)),
            std::make_pair(size_t{0}, Room::kStalled));
  ConnectionTable::Room room;
  EXPECT_EQ(table.part(0).TakeRoom(Arrived::kPartOfAHead, at(1100ms), 1s, &room), &b);
  EXPECT_EQ(room, Room::kStalled);
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(1100ms)), part0_idle);
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(1150ms)),
            std::make_pair(size_t{1}, Room::kStalled));

  // A part takes the connection it holds that makes room first, whatever was chosen.
  EXPECT_EQ(table.part(0).TakeRoom(Arrived::kAWholeRequest, at(1100ms), 1s, &room), &c);
  EXPECT_EQ(room, Room::kIdle);
  EXPECT_EQ(table.part(0).TakeRoom(Arrived::kAWholeRequest, at(1100ms), 1s, &room), nullptr);
  EXPECT_EQ(table.part(1).TakeRoom(Arrived::kAHead, at(1100ms), 1s, &room), nullptr);
  EXPECT_EQ(table.part(1).TakeRoom(Arrived::kAWholeRequest, at(1100ms), 1s, &room), &a);
  EXPECT_EQ(room, Room::kInExchange);
  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, at(1150ms)), std::nullopt);

  // A wait counts from when it began, however often the connection waits again in it.
  table.part(0).InHead(c, at(1200ms));
  table.part(0).InHead(c, at(2000ms));
  EXPECT_EQ(Chosen(table, Arrived::kPartOfAHead, at(2250ms)),
            std::make_pair(size_t{0}, Room::kStalled));
  table.part(0).Busy(c);
  EXPECT_EQ(Chosen(table, Arrived::kAWholeRequest, at(2250ms)), std::nullopt);
}

}  // namespace
}  // namespace ciconfig::http
