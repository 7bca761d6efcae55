#include "httpsig/query.h"

#include <utility>

#include "common/ascii.h"

namespace ciconfig::httpsig {
namespace {

using ascii::HexValue;

bool IsUnreserved(char c) {
  return ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void AppendByte(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (IsUnreserved(c)) {
    out += c;
    return;
  }
  const auto b = static_cast<unsigned char>(c);
  const char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
  out.append(escape, 3);
}

}  // namespace

bool IsWellFormedQuery(std::string_view raw_query) {
  // "&" and "=" are no hex digits, so an escape never spans two pieces or a name and its
  // value: checking each "%" against the two characters after it is the whole check. A byte
  // at a time: a query may be escapes from end to end.
  const size_t size = raw_query.size();
  for (size_t i = 0; i < size; ++i) {
    if (raw_query[i] != '%') continue;
    if (i + 2 >= size || HexValue(raw_query[i + 1]) < 0 || HexValue(raw_query[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

void AppendQueryEncoded(std::string& out, std::string_view form_encoded) {
  for (size_t i = 0; i < form_encoded.size(); ++i) {
    const char c = form_encoded[i];
    if (c == '+') {
      AppendByte(out, ' ');
      continue;
    }
    const int hi = c == '%' && i + 2 < form_encoded.size() ? HexValue(form_encoded[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : HexValue(form_encoded[i + 2]);
    if (lo >= 0) {
      AppendByte(out, static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      AppendByte(out, c);
    }
  }
}

Result<QueryParams> QueryParams::Read(std::string_view raw_query) {
  // Counted first, so that a query past the bound costs no more than the bound.
  size_t count = 0;
  for (std::string_view rest = raw_query; !rest.empty();) {
    const size_t amp = rest.find('&');
    if (amp != 0 && ++count > kMaxQueryParams) {
      return Error("query with more than " + std::to_string(kMaxQueryParams) + " parameters");
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  QueryParams params;
  std::string name;
  for (std::string_view rest = raw_query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    name.clear();
    AppendQueryEncoded(name, piece.substr(0, eq));
    params.by_name_.FindOrAdd(name).push_back(eq == std::string_view::npos ? std::string_view()
                                                                           : piece.substr(eq + 1));
  }
  return params;
}

const std::vector<std::string_view>* QueryParams::Find(std::string_view encoded_name) const {
  return by_name_.Find(encoded_name);
}

}  // namespace ciconfig::httpsig
