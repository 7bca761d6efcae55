// The estimate of what a request head costs, taken in as the head arrives.
#include "http/head_meter.h"

#include <gtest/gtest.h>

#include <string>

namespace ciconfig::http {
namespace {

// The estimate for `head` taken in `piece` bytes at a time, as a slow client sends it.
uint64_t CostInPieces(const std::string& head, size_t piece) {
  HeadMeter meter;
  for (size_t received = 0; received < head.size();) {
    received = std::min(head.size(), received + piece);
    meter.Scan(std::string_view(head).substr(0, received));
  }
  return meter.ParsedCost();
}

// A head costs the same however it arrives, even when the line end that closes it is split
// between two reads, and what follows its end (a body, the next request) is not counted.
TEST(HeadMeterTest, AHeadCostsTheSameHoweverItArrivesAndNothingAfterItsEndCounts) {
  const std::string head =
      "POST /ciconfig?x=1 HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(5000, 'v') +
      "\r\nContent-Length: 40\r\n\r\n";
  const std::string after = std::string(20, '\n') + "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  HeadMeter whole;
  whole.Scan(head);
  ASSERT_TRUE(whole.complete());
  const uint64_t cost = whole.ParsedCost();
  for (size_t piece : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(CostInPieces(head, piece), cost);
    EXPECT_EQ(CostInPieces(head + after, piece), cost);
  }
  HeadMeter unfinished;
  unfinished.Scan(head.substr(0, head.size() - 1));
  EXPECT_FALSE(unfinished.complete());
}

// The parser takes the request line and the whole field lines it has read before the head's
// end arrives, and the connection's buffer then starts after them. What it took stays
// counted, and the head's end is found even when the line that ends it is the first left.
TEST(HeadMeterTest, LinesThatTheParserTookBeforeTheHeadEndedStayCounted) {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 2000; ++i) head += "a:\r\n";
  head += "\r\n";
  HeadMeter whole;
  whole.Scan(head);
  ASSERT_TRUE(whole.complete());
  // Taken after the request line, after some field lines, and after all of them.
  for (const size_t taken : {size_t{16}, size_t{16 + 4 * 1000}, head.size() - 2}) {
    SCOPED_TRACE(taken);
    HeadMeter meter;
    meter.Scan(std::string_view(head).substr(0, taken + 1));
    meter.Consumed(taken);
    ASSERT_FALSE(meter.complete());
    for (size_t received = taken + 1; received < head.size(); received += 3) {
      meter.Scan(std::string_view(head).substr(taken, received - taken));
    }
    meter.Scan(head.substr(taken) + "{}");
    EXPECT_TRUE(meter.complete());
    EXPECT_EQ(meter.ParsedCost(), whole.ParsedCost());
  }
}

// Until its request line has ended, every byte of a head may belong to the target, which the
// parsed request holds several times; a field line holds fewer copies but a record of its own.
TEST(HeadMeterTest, CountsTheRequestLineAndEachFieldLineByWhatTheyHoldOnceParsed) {
  const std::string target_only = "GET /" + std::string(10000, 't');
  const std::string fields = "GET / HTTP/1.1\r\n" + std::string(10000 - 16, 'v');
  HeadMeter long_target;
  long_target.Scan(target_only);
  HeadMeter long_field;
  long_field.Scan(fields);
  EXPECT_GT(long_target.ParsedCost(), long_field.ParsedCost());

  std::string many_lines = "GET / HTTP/1.1\r\n";
  while (many_lines.size() < 10000) many_lines += "a:\r\n";
  HeadMeter small_fields;
  small_fields.Scan(many_lines);
  EXPECT_GT(small_fields.ParsedCost(), 10 * long_field.ParsedCost());
}

}  // namespace
}  // namespace ciconfig::http
