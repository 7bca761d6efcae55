// Splitting request targets and the percent-encoding of paths.
#include "http/target.h"

#include <gtest/gtest.h>

namespace ciconfig::http {
namespace {

TEST(TargetTest, SplitsAndDecodesTheForms) {
  struct Case {
    std::string method;
    std::string target;
    std::string raw_path, path, raw_query;
    bool has_query;
  };
  const std::vector<Case> cases = {
      {"POST", "/ciconfig", "/ciconfig", "/ciconfig", "", false},
      {"POST", "/ciconfig?x=1&y", "/ciconfig", "/ciconfig", "x=1&y", true},
      {"POST", "/ciconfig?", "/ciconfig", "/ciconfig", "", true},
      {"GET", "/a%20b/%2F%2e?q=%zz", "/a%20b/%2F%2e", "/a b//.", "q=%zz", true},
      {"GET", "//ciconfig", "//ciconfig", "//ciconfig", "", false},
      {"GET", "http://example.com/x/y?z", "/x/y", "/x/y", "z", true},
      {"GET", "http://example.com", "", "", "", false},
      {"OPTIONS", "*", "*", "*", "", false},
      {"CONNECT", "example.com:443", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result<Target> t = ParseTarget(c.method, c.target);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t.value().raw_path, c.raw_path);
    EXPECT_EQ(t.value().path, c.path);
    EXPECT_EQ(t.value().raw_query, c.raw_query);
    EXPECT_EQ(t.value().has_query, c.has_query);
  }
}

TEST(TargetTest, RefusesTargetsWithoutAPathOrWithBadEscapes) {
  for (const char* target : {"ciconfig", "", "?x", "/a%2", "/a%g0", "/%", "example.com:443"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(ParseTarget("GET", target).ok());
  }
}

TEST(TargetTest, EscapePathUndoesUnescapePath) {
  const std::string decoded = std::string("/a b/\r\n%?#\x01\xff/~-._!$&'()*+,;=:@", 30);
  const std::string escaped = EscapePath(decoded);
  EXPECT_EQ(escaped, "/a%20b/%0D%0A%25%3F%23%01%FF/~-._!$&'()*+,;=:@");
  Result<std::string> back = UnescapePath(escaped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), decoded);
}

}  // namespace
}  // namespace ciconfig::http
