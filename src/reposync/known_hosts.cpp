#include "reposync/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "reposync/ssh_config.h"

namespace ciconfig::reposync {
namespace {

std::string DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// A hashed entry "|1|salt|hash": HMAC-SHA1 of the host name keyed with the salt.
bool MatchHashedHost(std::string_view entry, const std::string& target) {
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string salt = DecodeBase64(rest.substr(0, bar));
  std::string hash = DecodeBase64(rest.substr(bar + 1));
  if (salt.empty() || hash.size() != 20) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
            reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest,
            &length)) {
    return false;
  }
  return length == hash.size() &&
         hash.compare(0, hash.size(), reinterpret_cast<char*>(digest), length) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>> KnownHostsFiles() {
  std::vector<std::string> candidates;
  const char* listed = std::getenv("SSH_KNOWN_HOSTS");
  if (listed && *listed) {
    std::stringstream in(listed);
    std::string file;
    while (std::getline(in, file, ':')) candidates.push_back(file);
  } else {
    candidates = {HomeDirectory() + "/.ssh/known_hosts", "/etc/ssh/ssh_known_hosts"};
  }
  std::vector<std::string> files;
  for (const std::string& file : candidates) {
    if (FileExists(file)) files.push_back(file);
  }
  if (files.empty()) {
    return Error(Error::Code::kPullAuthentication,
                 "unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable");
  }
  return files;
}

HostKeyVerdict CheckHostKey(const std::vector<std::string>& files, const std::string& host,
                            int port, std::string_view key_blob) {
  // Entries for a port other than 22 are written "[host]:port".
  const std::string target = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
  bool host_listed = false;
  bool key_matched = false;
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first;
      if (!(fields >> first) || first[0] == '#') continue;
      std::string marker;
      std::string hosts = first;
      if (first[0] == '@') {
        marker = first;
        if (!(fields >> hosts)) continue;
      }
      std::string key_type, key_text;
      if (!(fields >> key_type >> key_text)) continue;
      bool same_key = DecodeBase64(key_text) == key_blob;
      if (marker == "@revoked") {
        if (same_key) return HostKeyVerdict::kRevoked;
        continue;
      }
      if (!marker.empty()) continue;  // certificate authorities are not supported
      bool host_matches = hosts.rfind("|1|", 0) == 0 ? MatchHashedHost(hosts, target)
                                                     : MatchHostPatternList(hosts, target);
      if (!host_matches) continue;
      host_listed = true;
      if (same_key) key_matched = true;
    }
  }
  if (key_matched) return HostKeyVerdict::kKnown;
  return host_listed ? HostKeyVerdict::kMismatch : HostKeyVerdict::kUnknown;
}

}  // namespace ciconfig::reposync
