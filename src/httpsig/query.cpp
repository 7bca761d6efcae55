#include "httpsig/query.h"

#include "common/ascii.h"

namespace ciconfig::httpsig {
namespace {

using ascii::HexValue;

Result<std::string> FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      const bool complete = i + 2 < text.size();
      const int hi = complete ? HexValue(text[i + 1]) : -1;
      const int lo = complete ? HexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error("invalid escape " + std::string(text.substr(i, 3)));
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

Result<std::vector<QueryParam>> ParseQuery(std::string_view raw_query) {
  std::vector<QueryParam> params;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? "" : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    Result<std::string> name = FormDecode(piece.substr(0, eq));
    if (!name.ok()) return name.error();
    Result<std::string> value =
        FormDecode(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!value.ok()) return value.error();
    params.push_back(QueryParam{std::move(name).value(), std::move(value).value()});
  }
  return params;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace ciconfig::httpsig
