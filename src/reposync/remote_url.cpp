/*
 * Splits remote URLs into parts and edits their user information in place. SchemeLength decides
 * between the two families of text: zero means a short SSH form or a plain path, anything else a
 * URL whose authority FindAuthority locates. ParseRemoteUrl copies the parts out, decoded or
 * lower-cased, while the redacting and replacing functions cut the original text at the same
 * positions and so keep the rest of it byte for byte. EffectivePort and SameHttpHost work on the
 * parsed result.
 */
#include "reposync/remote_url.h"

#include <algorithm>
#include <cctype>

#include "common/ascii.h"

namespace ciconfig::reposync {
namespace {

using ascii::ToLower;

// Length of a leading "scheme://", or 0 when the text does not start with one.
size_t SchemeLength(std::string_view url) {
  if (url.empty() || !ascii::IsAlpha(url[0])) return 0;
  size_t i = 1;
  while (i < url.size() &&
         (ascii::IsAlnum(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // The length excludes "://", which is why callers add 3 to reach what follows. "git@h:p" stops
  // at '@' and yields 0.
  return url.substr(i, 3) == "://" ? i : 0;
}

// Where the user information ends inside the authority of a scheme URL: the position of
// the last '@' of the authority, or npos.
struct Authority {
  size_t begin = 0;  // first byte after "://"
  size_t end = 0;    // first byte of the path (or the end)
  size_t at = std::string_view::npos;
};

Authority FindAuthority(std::string_view url, size_t scheme_length) {
  Authority a;
  a.begin = scheme_length + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  // Searching from the right keeps an unescaped '@' inside a password out of the host: "u:p@q@h"
  // has host "h".
  size_t at = url.substr(a.begin, a.end - a.begin).rfind('@');
  if (at != std::string_view::npos) a.at = a.begin + at;
  return a;
}

// Brackets are handled first because the colons of an IPv6 address would otherwise be taken for
// the port separator: "[::1]:22" gives host "::1" and port "22". The port stays text and is not
// checked to be a number.
void SplitHostPort(std::string_view hostport, RemoteUrl& out) {
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      out.host = ToLower(hostport.substr(1, close - 1));
      if (close + 1 < hostport.size() && hostport[close + 1] == ':') {
        out.port = std::string(hostport.substr(close + 2));
      }
      return;
    }
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = ToLower(hostport);
  } else {
    out.host = ToLower(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
  }
}

// Splits at the first colon, so a password may contain more of them. Decoding comes after the
// split, so an escaped "%3A" in the user name does not act as separator. "user:" sets an empty
// password, whereas "user" leaves it unset.
void SplitUserInfo(std::string_view userinfo, RemoteUrl& out) {
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out.user = PercentDecode(userinfo);
  } else {
    out.user = PercentDecode(userinfo.substr(0, colon));
    out.password = PercentDecode(userinfo.substr(colon + 1));
  }
}

// The short SSH form: [user@]host:path, no scheme, no slash before the first colon.
bool IsShortSshForm(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return url.substr(0, colon).find('/') == std::string_view::npos;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, else -1 keeps the '%' literal. "%2F" gives hi 2 and lo
    // 15, hence 2 << 4 | 15 = 47, which is '/'.
    const int hi = i + 2 < text.size() ? ascii::HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? ascii::HexValue(text[i + 2]) : -1;
    if (text[i] == '%' && hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

RemoteUrl ParseRemoteUrl(std::string_view url) {
  RemoteUrl out;
  size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) {
    if (IsShortSshForm(url)) {
      out.transport = Transport::kSsh;
      out.short_ssh_form = true;
      size_t colon = url.find(':');
      std::string_view head = url.substr(0, colon);
      size_t at = head.rfind('@');
      if (at != std::string_view::npos) {
        // Unlike in a scheme URL, the user is taken literally here: no percent-decoding and no
        // password split.
        out.user = std::string(head.substr(0, at));
        head = head.substr(at + 1);
      }
      if (head.size() >= 2 && head.front() == '[' && head.back() == ']') {
        head = head.substr(1, head.size() - 2);
      }
      out.host = ToLower(head);
      out.path = std::string(url.substr(colon + 1));
    } else {
      out.transport = Transport::kLocal;
      out.path = std::string(url);
    }
    return out;
  }

  out.scheme = ToLower(url.substr(0, scheme_length));
  if (out.scheme == "file") {
    out.transport = Transport::kLocal;
    std::string_view rest = url.substr(scheme_length + 3);
    // file:///abs and file://localhost/abs both name /abs.
    size_t slash = rest.find('/');
    // Whatever stands before the first slash is dropped without being compared with "localhost".
    // With no slash, the whole remainder becomes the path.
    out.path = PercentDecode(slash == std::string_view::npos ? rest : rest.substr(slash));
    return out;
  }
  if (out.scheme == "http" || out.scheme == "https") {
    out.transport = Transport::kHttp;
  } else if (out.scheme == "git") {
    out.transport = Transport::kGit;
  } else if (out.scheme == "ssh" || out.scheme == "ssh+git" || out.scheme == "git+ssh") {
    out.transport = Transport::kSsh;
  } else {
    out.transport = Transport::kUnsupported;
  }
  // Unsupported schemes are split as well; only `transport` tells the caller that the URL cannot
  // be used.
  Authority a = FindAuthority(url, scheme_length);
  size_t host_begin = a.begin;
  if (a.at != std::string_view::npos) {
    SplitUserInfo(url.substr(a.begin, a.at - a.begin), out);
    host_begin = a.at + 1;
  }
  SplitHostPort(url.substr(host_begin, a.end - host_begin), out);
  // Starts at the delimiter, so it keeps the leading slash as well as a query or fragment, and is
  // not decoded.
  out.path = std::string(url.substr(a.end));
  return out;
}

std::string RedactUrl(std::string_view url) {
  size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) return std::string(url);
  Authority a = FindAuthority(url, scheme_length);
  if (a.at == std::string_view::npos) return std::string(url);
  size_t colon = url.substr(a.begin, a.at - a.begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, a.begin + colon + 1)) + "REDACTED" +
         std::string(url.substr(a.at));
}

std::string WithoutPassword(std::string_view url) {
  size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) return std::string(url);
  Authority a = FindAuthority(url, scheme_length);
  if (a.at == std::string_view::npos) return std::string(url);
  size_t colon = url.substr(a.begin, a.at - a.begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  // Cuts one character earlier than RedactUrl, so the colon goes too and "u:pw@h" becomes "u@h".
  return std::string(url.substr(0, a.begin + colon)) + std::string(url.substr(a.at));
}

std::string UserInfo(std::string_view url) {
  size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) return "";
  Authority a = FindAuthority(url, scheme_length);
  if (a.at == std::string_view::npos) return "";
  return std::string(url.substr(a.begin, a.at - a.begin));
}

// `userinfo` is inserted as given, without escaping, so it must already be in URL form, as
// UserInfo returns it.
std::string WithUserInfo(std::string_view url, std::string_view userinfo) {
  size_t scheme_length = SchemeLength(url);
  if (scheme_length == 0) return std::string(url);
  Authority a = FindAuthority(url, scheme_length);
  std::string_view host = url.substr(a.at == std::string_view::npos ? a.begin : a.at + 1);
  std::string out(url.substr(0, a.begin));
  if (!userinfo.empty()) {
    out += userinfo;
    out += '@';
  }
  out += host;
  return out;
}

std::string EffectivePort(const RemoteUrl& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme == "http") return "80";
  if (url.scheme == "git") return "9418";
  // Tested by transport rather than scheme, which covers the short form with its empty scheme as
  // well as ssh+git and git+ssh. Local and unsupported URLs without a port end up with an empty
  // string.
  if (url.transport == Transport::kSsh) return "22";
  return "";
}

// Plain equality is enough for hosts that differ in case, because ParseRemoteUrl has lower-cased
// them.
bool SameHttpHost(const RemoteUrl& a, const RemoteUrl& b) {
  return a.transport == Transport::kHttp && b.transport == Transport::kHttp && a.host == b.host;
}

}  // namespace ciconfig::reposync
