#include "http/target.h"

#include <algorithm>

#include "common/ascii.h"

namespace ciconfig::http {
namespace {

using ascii::HexValue;
using ascii::IsAlpha;
using ascii::IsDigit;

// Characters a path segment may carry unescaped (pchar and '/').
bool IsPathChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// The length of "scheme://" at the start of `target`, or 0 when there is none.
size_t SchemePrefix(std::string_view target) {
  if (target.empty() || !IsAlpha(target[0])) return 0;
  size_t i = 1;
  while (i < target.size() && (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  if (target.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

Result<std::string> UnescapePath(std::string_view escaped) {
  // Written in place, a byte at a time: a target may be a megabyte of plain text or of
  // escapes, and a call per run or per byte would cost several times the copy.
  std::string out(escaped.size(), '\0');
  char* to = out.data();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      *to++ = escaped[i];
      continue;
    }
    const int hi = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
    const int lo = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Error("invalid URL escape \"" +
                   std::string(escaped.substr(i, std::min<size_t>(3, escaped.size() - i))) + "\"");
    }
    *to++ = static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (IsPathChar(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

Result<Target> ParseTarget(std::string_view method, std::string_view target) {
  Target out;
  std::string_view rest = target;
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.has_query = true;
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (target == "*") {
    out.raw_path = out.path = "*";
    return out;
  }
  if (!rest.empty() && rest.front() == '/') {
    out.raw_path = std::string(rest);
  } else if (const size_t scheme = SchemePrefix(rest); scheme > 0) {
    const size_t slash = rest.find('/', scheme);
    out.raw_path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else if (method == "CONNECT" && !out.has_query && !rest.empty()) {
    return out;  // authority form: no path
  } else {
    return Error("invalid request target");
  }
  Result<std::string> decoded = UnescapePath(out.raw_path);
  if (!decoded.ok()) return decoded.error();
  out.path = std::move(decoded).value();
  return out;
}

}  // namespace ciconfig::http
