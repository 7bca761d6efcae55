// The bytes of a reply: which status, fields and body a handler's Response produces on the
// wire.
#include "http/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "support.h"

namespace ciconfig::http {
namespace {

using ciconfig::testing::ParseReply;

// The whole reply as it goes out for a HEAD request or another.
std::string Serialize(const Response& response, bool keep_alive, int version,
                      bool head_request = false) {
  // SerializeHead takes no head_request flag, so the Content-Length of a HEAD reply still counts
  // the body that SentBody then withholds.
  return SerializeHead(response, keep_alive, version) +
         std::string(SentBody(response, head_request));
}

// Each row is serialized and parsed back, so the checks apply to what a client would read and not
// to the Response object. The rows cover three outcomes: the body sent as given, the body dropped
// for 204 and 304, and the status replaced.
TEST(ReplyTest, StatusDecidesTheBodyAndItsLength) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Differs from status when the handler's value cannot be a final reply: 103, 42 and 1000 all
    // go out as 500, while the body is kept, as the "x" given with 103 shows.
    int sent_status;
    std::string sent_body;
    // An empty body and a forbidden one differ here: 201 without a body sends the length "0", but
    // 204 sends no length field at all.
    std::string content_length;  // "" when absent
  };
  const std::vector<Case> cases = {
      {"empty reply", 200, "", 200, "", "0"},
      {"body", 200, "abc", 200, "abc", "3"},
      {"error status with body", 401, "no", 401, "no", "2"},
      {"created without body", 201, "", 201, "", "0"},
      {"no content: body dropped", 204, "x", 204, "", ""},
      {"not modified: body dropped", 304, "x", 304, "", ""},
      {"informational status is no final reply", 103, "x", 500, "x", "1"},
      {"status below 100", 42, "", 500, "", "0"},
      {"status beyond three digits", 1000, "", 500, "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response{c.status, {}, c.body};
    EXPECT_EQ(SentStatus(response), c.sent_status);
    // The version is written as two digits, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
    auto reply = ParseReply(Serialize(response, true, 11));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.sent_status);
    EXPECT_EQ(reply->body, c.sent_body);
    EXPECT_EQ(reply->Header("Content-Length"), c.content_length);
    EXPECT_TRUE(reply->HasHeader("Date"));
  }
}

TEST(ReplyTest, HeadReplyCountsTheBodyWithoutSendingIt) {
  const Response response{200, {}, "abcde"};
  EXPECT_EQ(SentBody(response, /*head_request=*/true), "");
  EXPECT_EQ(SentBody(response, /*head_request=*/false), "abcde");
  const std::string head = SerializeHead(response, true, 11);
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
}

TEST(ReplyTest, ServerOwnsFramingFieldsAndValuesCannotBreakLines) {
  // Six fields, of which two survive. The three framing fields are dropped in favour of the
  // server's own, and "Bad Name" is dropped because a field name cannot hold a space. In Location
  // the CR and the LF each become one space, so the injected Set-Cookie stays inside the value. A
  // Date set by the handler is used in place of the clock.
  Response response{200, {}, "body"};
  response.fields.Add("Content-Length", "999");
  response.fields.Add("Transfer-Encoding", "chunked");
  response.fields.Add("Connection", "keep-alive");
  response.fields.Add("Bad Name", "x");
  response.fields.Add("Location", "/a\r\nSet-Cookie: evil");
  response.fields.Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  // Comparing the whole text also fixes the order: the handler's fields first, then Content-Length
  // and Connection. With keep_alive false the line says close, although the handler asked for
  // keep-alive.
  EXPECT_EQ(Serialize(response, false, 11),
            "HTTP/1.1 200 OK\r\n"
            "Location: /a  Set-Cookie: evil\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n"
            "\r\n"
            "body");
}

TEST(ReplyTest, ConnectionFieldFollowsKeepAliveAndVersion) {
  struct Case {
    bool keep_alive;
    int version;
    std::string connection;  // "" when absent
  };
  // HTTP/1.1 keeps connections open by default, so keeping one needs no field, whereas a 1.0
  // client has to be told. Closing is stated for both versions.
  const Case cases[] = {
      {true, 11, ""}, {true, 10, "keep-alive"}, {false, 11, "close"}, {false, 10, "close"}};
  for (const Case& c : cases) {
    auto reply = ParseReply(Serialize(Response{}, c.keep_alive, c.version));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Connection"), c.connection) << c.keep_alive << " " << c.version;
  }
  Response closing;
  // The option is looked for within the comma-separated list, so close counts even when it is not
  // the whole value.
  closing.fields.Add("Connection", "Upgrade, close");
  EXPECT_TRUE(RequestsClose(closing));
  EXPECT_FALSE(RequestsClose(Response{}));
}

TEST(ReplyTest, HttpDateHasTheFixedFormat) {
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The Date field is the time the reply is made, to the second, also for replies made one
// after the other on the same thread.
TEST(ReplyTest, DateFieldFollowsTheClock) {
  // An unparsable reply gives "", which seconds_from_now then turns into a huge difference, so the
  // test fails on its limit instead of reading an empty optional.
  auto date_of_reply = [] {
    auto reply = ParseReply(Serialize(Response{200, {}, "x"}, true, 11));
    return reply ? reply->Header("Date") : std::string();
  };
  auto seconds_from_now = [](const std::string& date) {
    std::tm parsed{};
    // strptime returns null on a mismatch and otherwise points at the first character it did not
    // read, so text left after GMT is refused as well.
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
    if (end == nullptr || *end != '\0') return 1000000.0;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return std::difftime(timegm(&parsed), std::time(nullptr));
  };
  const std::string first = date_of_reply();
  // One second of tolerance covers a clock that ticks between making the reply and this
  // comparison.
  EXPECT_LE(std::abs(seconds_from_now(first)), 1.0) << first;
  // Longer than a second, so the date must change wherever within its second the first reply was
  // made. A date kept from the first reply would fail the last check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = date_of_reply();
  EXPECT_LE(std::abs(seconds_from_now(second)), 1.0) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace ciconfig::http
