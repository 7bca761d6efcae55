// How much of a request what a new connection sent first holds.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace ciconfig::http {
namespace {

TEST(RequestParserTest, TellsWhatTheFirstBytesHold) {
  struct Case {
    const char* name;
    std::string bytes;
    bool head;
    bool answerable;
  };
  const std::string post = "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST /h HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"nothing", "", false, false},
      {"a byte", "G", false, false},
      {"a head without its end", "GET /healthz HTTP/1.1\r\nHost: x\r\n", false, false},
      {"a whole head", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
      {"a whole request and the start of the next", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", true,
       true},
      {"a head without its body", post + "ab", true, false},
      {"a head and its body", post + "abcde", true, true},
      {"chunks without the last", chunked + "5\r\nabcde\r\n", true, false},
      {"chunks and the last", chunked + "5\r\nabcde\r\n0\r\n\r\n", true, true},
      {"a chunk larger than what arrived", chunked + "100000\r\nab", true, false},
      {"a head that waits for 100 Continue",
       "POST /h HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       true},
      {"a body beyond the limit, which is not read",
       "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", true, true},
      {"a request line the parser refuses", "GET\x01 / HTTP/1.1\r\n", false, true},
  };
  for (const Case& c : cases) {
    const FirstBytes arrived = WhatArrived(c.bytes, 1 << 20, 1 << 20);
    EXPECT_EQ(arrived.head, c.head) << c.name;
    EXPECT_EQ(arrived.answerable, c.answerable) << c.name;
  }
}

}  // namespace
}  // namespace ciconfig::http
