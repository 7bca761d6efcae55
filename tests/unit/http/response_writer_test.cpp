// The server's response writer: which status and fields a handler's calls produce on the
// wire.
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <thread>

#include "support.h"

namespace ciconfig::http {
namespace {

using ciconfig::testing::ParseReply;

// Each handler runs against a fresh writer, and both the writer's status and the parsed bytes are
// checked. The first final status, or the first body byte if none was set, settles the status and
// the fields; later calls cannot change them.
TEST(ResponseWriterTest, FirstStatusCountsAndFieldsAreFixedWithIt) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::string body;
    std::string content_length;  // "" when absent
    std::string x_late;          // value of X-Late on the wire, "" when absent
  };
  const std::vector<Case> cases = {
      {"writes nothing", [](ResponseWriter&) {}, 200, "", "0", ""},
      {"body without status", [](ResponseWriter& w) { (void)w.Write("abc"); }, 200, "abc", "3", ""},
      {"second status ignored",
       [](ResponseWriter& w) {
         // The 401 is final at once, before any body byte, so the 500 that follows is dropped.
         w.WriteHeader(401);
         w.WriteHeader(500);
         (void)w.Write("no");
       },
       401, "no", "2", ""},
      {"status after body ignored",
       [](ResponseWriter& w) {
         (void)w.Write("a");
         // The write above already settled the status as 200, so this call comes too late.
         w.WriteHeader(404);
       },
       200, "a", "1", ""},
      {"field after status not sent",
       [](ResponseWriter& w) {
         w.WriteHeader(202);
         // The call itself is allowed, but the fields were fixed by the 202, so X-Late does not
         // reach the wire. The next case swaps the two calls and the field is sent.
         w.Header().Set("X-Late", "1");
       },
       202, "", "0", ""},
      {"field before status sent",
       [](ResponseWriter& w) {
         w.Header().Set("X-Late", "1");
         w.WriteHeader(202);
       },
       202, "", "0", "1"},
      {"informational status not final",
       [](ResponseWriter& w) {
         // An informational status does not settle the reply, so the 201 after it still counts. A
         // Response carrying 103 as its only status goes out as 500 instead.
         w.WriteHeader(103);
         w.WriteHeader(201);
       },
       201, "", "0", ""},
      {"invalid status", [](ResponseWriter& w) { w.WriteHeader(42); }, 500, "", "0", ""},
      {"no body allowed",
       [](ResponseWriter& w) {
         w.WriteHeader(204);
         // Both ways of writing report an error after 204, and the reply has neither a body nor a
         // Content-Length.
         EXPECT_FALSE(w.Write("x").ok());
         EXPECT_FALSE(w.WriteOwned("y").ok());
       },
       204, "", "", ""},
      {"owned bytes alone", [](ResponseWriter& w) { (void)w.WriteOwned("whole"); }, 200, "whole",
       "5", ""},
      {"owned bytes between others",
       [](ResponseWriter& w) {
         (void)w.Write("a");
         // The result counts the bytes of this call alone: 2 for "bc", although the body already
         // holds "a" and is now 3 bytes long.
         EXPECT_EQ(w.WriteOwned("bc").value(), 2u);
         (void)w.Write("d");
       },
       200, "abcd", "4", ""},
      {"owned bytes first",
       [](ResponseWriter& w) {
         // Owned bytes that come first must still accept more after them: "ab" and then "c" give
         // "abc" with length 3.
         EXPECT_EQ(w.WriteOwned("ab").value(), 2u);
         (void)w.WriteOwned("c");
       },
       200, "abc", "3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedResponseWriter writer(false);
    c.handler(writer);
    // Read before Serialize, so the writer itself must already report 200 for a handler that did
    // nothing and 500 for the invalid 42.
    EXPECT_EQ(writer.status(), c.status);
    auto reply = ParseReply(writer.Serialize(true, 11));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Length"), c.content_length);
    EXPECT_EQ(reply->Header("X-Late"), c.x_late);
    EXPECT_TRUE(reply->HasHeader("Date"));
  }
}

// Both ways of writing add to the length, 3 bytes and 2 bytes making 5, while the body to send
// stays empty.
TEST(ResponseWriterTest, HeadReplyCountsOwnedBytesWithoutKeepingThem) {
  BufferedResponseWriter writer(/*head_request=*/true);
  (void)writer.WriteOwned("abc");
  (void)writer.Write("de");
  EXPECT_EQ(writer.SentBody(), "");
  const std::string head = writer.SerializeHead(true, 11);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
}

TEST(ResponseWriterTest, ServerOwnsFramingFieldsAndValuesCannotBreakLines) {
  // The fields go in before the first write, since that write fixes them. Set later, they would be
  // missing for that reason and the test would prove nothing about filtering.
  BufferedResponseWriter writer(false);
  writer.Header().Add("Content-Length", "999");
  writer.Header().Add("Transfer-Encoding", "chunked");
  writer.Header().Add("Connection", "keep-alive");
  writer.Header().Add("Bad Name", "x");
  writer.Header().Add("Location", "/a\r\nSet-Cookie: evil");
  writer.Header().Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  (void)writer.Write("body");
  // The expected bytes are the same as for a Response with these fields and this body, so the two
  // ways of building a reply must filter and order fields alike.
  EXPECT_EQ(writer.Serialize(false, 11),
            "HTTP/1.1 200 OK\r\n"
            "Location: /a  Set-Cookie: evil\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n"
            "\r\n"
            "body");
}

TEST(ResponseWriterTest, HttpDateHasTheFixedFormat) {
  // The day of the month is padded to two digits, "06", which keeps the text at 29 characters.
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The Date field is the time the reply is made, to the second, also for replies made one
// after the other on the same thread.
TEST(ResponseWriterTest, DateFieldFollowsTheClock) {
  auto date_of_reply = [] {
    // Each call makes a new writer, so a stale date could only come from something that outlives
    // the writer.
    BufferedResponseWriter writer(false);
    (void)writer.Write("x");
    auto reply = ParseReply(writer.Serialize(true, 11));
    return reply ? reply->Header("Date") : std::string();
  };
  auto seconds_from_now = [](const std::string& date) {
    std::tm parsed{};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    // The value returned on failure is far beyond the one-second limit, so a malformed or empty
    // date fails the checks below.
    if (end == nullptr || *end != '\0') return 1000000.0;
    return std::difftime(timegm(&parsed), std::time(nullptr));
  };
  const std::string first = date_of_reply();
  EXPECT_LE(std::abs(seconds_from_now(first)), 1.0) << first;
  // Waiting 1100 ms guarantees that the clock has moved on to another second, which the final
  // comparison needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = date_of_reply();
  EXPECT_LE(std::abs(seconds_from_now(second)), 1.0) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace ciconfig::http
