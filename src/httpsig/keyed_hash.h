// A hash of texts under a secret key drawn once per process, for tables whose keys come from
// clients (dictionary keys, field names): without the key nobody can choose texts that fall
// into one bucket and turn each lookup into a scan. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace ciconfig::httpsig {

// SipHash-2-4 of `text` under the process's key.
uint64_t KeyedHash(std::string_view text);

}  // namespace ciconfig::httpsig
