#include "reposync/ssh_config.h"

#include <glob.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ascii.h"

namespace ciconfig::reposync {
namespace {

using ascii::ToLower;

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

struct Parser {
  std::string host;
  SshHostSettings settings;
  int depth = 0;

  void ParseFile(const std::string& file, bool& applies) {
    std::ifstream in(file);
    if (!in || depth > 16) return;
    ++depth;
    std::string line;
    while (std::getline(in, line)) {
      size_t begin = line.find_first_not_of(" \t\r");
      if (begin == std::string::npos || line[begin] == '#') continue;
      size_t key_end = line.find_first_of(" \t=", begin);
      if (key_end == std::string::npos) continue;
      std::string keyword = ToLower(std::string_view(line).substr(begin, key_end - begin));
      size_t value_begin = line.find_first_not_of(" \t=", key_end);
      if (value_begin == std::string::npos) continue;
      std::string value = line.substr(value_begin);
      while (!value.empty() &&
             (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
        value.pop_back();
      }
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (keyword == "host") {
        applies = MatchHostPatternList(value, host);
      } else if (keyword == "match") {
        applies = ToLower(value) == "all";
      } else if (!applies) {
        continue;
      } else if (keyword == "include") {
        Include(file, value, applies);
      } else if (keyword == "hostname" && !settings.hostname) {
        settings.hostname = ExpandHostname(value);
      } else if (keyword == "port" && !settings.port) {
        char* end = nullptr;
        long port = std::strtol(value.c_str(), &end, 10);
        if (end && *end == '\0' && port > 0 && port < 65536) settings.port = static_cast<int>(port);
      }
    }
    --depth;
  }

  // Relative Include paths are taken from ~/.ssh for the user's file, /etc/ssh otherwise.
  void Include(const std::string& from, const std::string& value, bool& applies) {
    std::string base = from.rfind("/etc/ssh/", 0) == 0 ? "/etc/ssh" : HomeDirectory() + "/.ssh";
    for (const std::string& word : SplitWords(value)) {
      std::string pattern = word;
      if (pattern.rfind("~/", 0) == 0) {
        pattern = HomeDirectory() + pattern.substr(1);
      } else if (pattern.empty() || pattern[0] != '/') {
        pattern = base + "/" + pattern;
      }
      glob_t found{};
      if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
          bool inner = applies;
          ParseFile(found.gl_pathv[i], inner);
        }
      }
      globfree(&found);
    }
  }

  std::string ExpandHostname(const std::string& value) const {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 1 < value.size()) {
        if (value[i + 1] == 'h') {
          out += host;
          ++i;
          continue;
        }
        if (value[i + 1] == '%') {
          out += '%';
          ++i;
          continue;
        }
      }
      out += value[i];
    }
    return out;
  }
};

}  // namespace

bool MatchHostPatternList(std::string_view patterns, std::string_view host) {
  std::string lower_host = ToLower(host);
  bool matched = false;
  for (const std::string& word : SplitWords(patterns)) {
    bool negated = word[0] == '!';
    std::string pattern = ToLower(negated ? std::string_view(word).substr(1) : word);
    if (GlobMatch(pattern, lower_host)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<std::string> DefaultSshConfigFiles() {
  return {HomeDirectory() + "/.ssh/config", "/etc/ssh/ssh_config"};
}

SshHostSettings LookupSshConfig(const std::string& host, const std::vector<std::string>& files) {
  Parser parser;
  parser.host = host;
  for (const std::string& file : files) {
    bool applies = true;
    parser.ParseFile(file, applies);
  }
  return parser.settings;
}

Error CheckSshAgent() {
  const char* socket_path = std::getenv("SSH_AUTH_SOCK");
  if (!socket_path || !*socket_path) {
    return Error(Error::Code::kPullAuthentication,
                 "error creating SSH agent: SSH agent requested but SSH_AUTH_SOCK not-specified");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string reason;
  if (std::strlen(socket_path) >= sizeof(address.sun_path)) {
    reason = std::strerror(ENAMETOOLONG);
  } else {
    std::strcpy(address.sun_path, socket_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      reason = std::strerror(errno);
    } else {
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        reason = std::strerror(errno);
      }
      close(fd);
    }
  }
  if (reason.empty()) return Error();
  return Error(Error::Code::kPullAuthentication,
               "error creating SSH agent: error connecting to SSH_AUTH_SOCK: connect " +
                   std::string(socket_path) + ": " + reason);
}

}  // namespace ciconfig::reposync
