// Whether what a new connection sent first can be answered without waiting for more.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace ciconfig::http {
namespace {

TEST(RequestParserTest, TellsWhetherTheFirstBytesCanBeAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    bool answerable;
  };
  const std::string post = "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST /h HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"nothing", "", false},
      {"a byte", "G", false},
      {"a head without its end", "GET /healthz HTTP/1.1\r\nHost: x\r\n", false},
      {"a whole head", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"a whole request and the start of the next", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", true},
      {"a head without its body", post + "ab", false},
      {"a head and its body", post + "abcde", true},
      {"chunks without the last", chunked + "5\r\nabcde\r\n", false},
      {"chunks and the last", chunked + "5\r\nabcde\r\n0\r\n\r\n", true},
      {"a chunk larger than what arrived", chunked + "100000\r\nab", false},
      {"a head that waits for 100 Continue",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true},
      {"a body beyond the limit, which is not read",
       "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", true},
      {"a request line the parser refuses", "GET\x01 / HTTP/1.1\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerableAtOnce(c.bytes, 1 << 20, 1 << 20), c.answerable) << c.name;
  }
}

}  // namespace
}  // namespace ciconfig::http
