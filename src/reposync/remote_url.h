// Remote URLs of the workflow repository: which transport a URL names, its parts, the
// password-free forms that are stored and logged. Pure text handling, no I/O; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ciconfig::reposync {

enum class Transport { kLocal, kGit, kHttp, kSsh, kUnsupported };

struct RemoteUrl {
  Transport transport = Transport::kUnsupported;
  std::string scheme;  // lower-case; empty for plain paths and the short SSH form
  bool short_ssh_form = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded; set when the URL carries one
  std::string host;                     // without IPv6 brackets, lower-case
  std::string port;                     // as written; empty when the URL names none
  std::string path;  // the repository path; for a local repository its file system path
};

// Splits `url` into its parts and names its transport: http/https, git, ssh (also
// ssh+git/git+ssh and the short user@host:path form), file:// and scheme-less paths.
RemoteUrl ParseRemoteUrl(std::string_view url);

// `url` with the password of its user information, if any, replaced by "REDACTED".
std::string RedactUrl(std::string_view url);

// `url` without the password of its user information (user name kept).
std::string WithoutPassword(std::string_view url);

// The user information of a scheme URL as written ("user", "user:password"); empty when it
// has none, and for plain paths and the short SSH form.
std::string UserInfo(std::string_view url);

// `url` with its user information replaced by `userinfo`, or removed when that is empty.
// Texts without a scheme come back unchanged.
std::string WithUserInfo(std::string_view url, std::string_view userinfo);

// The port a URL reaches: the one written, else the scheme's default.
std::string EffectivePort(const RemoteUrl& url);

// True when both are HTTP(S) URLs of one host, whatever their scheme and port: the
// credentials of a remote URL go to its host and to no other.
bool SameHttpHost(const RemoteUrl& a, const RemoteUrl& b);

// Decodes %XX escapes; malformed escapes are kept as written.
std::string PercentDecode(std::string_view text);

}  // namespace ciconfig::reposync
