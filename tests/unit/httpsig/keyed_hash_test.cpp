// The keyed hash is SipHash: its code, run with the rounds of SipHash-2-4, gives what
// libsodium's SipHash-2-4 gives for every length up to a few words and for many keys, so that
// with the rounds of SipHash-1-3 it is that function and not something weaker.
#include "httpsig/keyed_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace ciconfig::httpsig {
namespace {

uint64_t LittleEndian(const unsigned char* bytes) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  return word;
}

TEST(KeyedHashTest, IsSipHashAsLibsodiumComputesIt) {
  ASSERT_GE(sodium_init(), 0);
  for (int round = 0; round < 50; ++round) {
    unsigned char key[crypto_shorthash_KEYBYTES];
    crypto_shorthash_keygen(key);
    std::string text;
    for (int size = 0; size <= 40; ++size) {
      unsigned char expected[crypto_shorthash_BYTES];
      crypto_shorthash(expected, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key);
      ASSERT_EQ((SipHash<2, 4>(text, LittleEndian(key), LittleEndian(key + 8))),
                LittleEndian(expected))
          << "size " << size;
      text += static_cast<char>(randombytes_uniform(256));
    }
  }
}

TEST(KeyedHashTest, TellsTextsApartAndStaysTheSameWithinTheProcess) {
  // The published key of the SipHash paper (00 01 02 ... 0f) and its first input, the empty
  // text, under SipHash-2-4.
  EXPECT_EQ((SipHash<2, 4>("", 0x0706050403020100, 0x0f0e0d0c0b0a0908)), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(KeyedHash("content-digest"), KeyedHash("content-digest"));
  EXPECT_NE(KeyedHash("content-digest"), KeyedHash("content-digesT"));
  EXPECT_NE(KeyedHash(""), KeyedHash(std::string(1, '\0')));
  EXPECT_NE((SipHash<1, 3>("a", 1, 2)), (SipHash<2, 4>("a", 1, 2)));
}

}  // namespace
}  // namespace ciconfig::httpsig
