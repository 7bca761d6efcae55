// The keyed hash is libsodium's SipHash-2-4 under the process's key: stable within the
// process, and it tells apart texts that differ in one bit, in length or by a zero byte.
#include "httpsig/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace ciconfig::httpsig {
namespace {

TEST(KeyedHashTest, TellsTextsApartAndStaysTheSameWithinTheProcess) {
  EXPECT_EQ(KeyedHash("content-digest"), KeyedHash("content-digest"));
  EXPECT_NE(KeyedHash("content-digest"), KeyedHash("content-digesT"));
  EXPECT_NE(KeyedHash(""), KeyedHash(std::string(1, '\0')));
  EXPECT_NE(KeyedHash("a"), KeyedHash("aa"));
}

}  // namespace
}  // namespace ciconfig::httpsig
