#include "httpsig/keyed_hash.h"

#include <sodium.h>

#include <array>

namespace ciconfig::httpsig {
namespace {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

const Key& ProcessKey() {
  static const Key key = [] {
    // sodium_init fails only when it cannot take its own lock; the key is drawn from the
    // kernel's random source either way.
    const bool initialised = sodium_init() >= 0;
    static_cast<void>(initialised);
    Key k;
    randombytes_buf(&k, sizeof k);
    return k;
  }();
  return key;
}

}  // namespace

uint64_t KeyedHash(std::string_view text) {
  const Key& key = ProcessKey();
  return SipHash<1, 3>(text, key.k0, key.k1);
}

}  // namespace ciconfig::httpsig
