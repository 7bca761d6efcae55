#include "httpsig/keyed_hash.h"

#include <sodium.h>

#include <array>

namespace ciconfig::httpsig {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

const Key& ProcessKey() {
  static const Key key = [] {
    // sodium_init fails only when it cannot take its own lock; the key is drawn from the
    // kernel's random source either way.
    const bool initialised = sodium_init() >= 0;
    static_cast<void>(initialised);
    Key k;
    crypto_shorthash_keygen(k.data());
    return k;
  }();
  return key;
}

}  // namespace

uint64_t KeyedHash(std::string_view text) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   ProcessKey().data());
  uint64_t hash = 0;
  for (int i = crypto_shorthash_BYTES - 1; i >= 0; --i) hash = hash << 8 | out[i];
  return hash;
}

}  // namespace ciconfig::httpsig
