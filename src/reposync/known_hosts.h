// Host key verification for SSH remotes against OpenSSH known-hosts files: plain and
// hashed host entries, "[host]:port" entries, wildcard and negated patterns, @revoked.
// Reads files only; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ciconfig::reposync {

// The files to check: those listed in SSH_KNOWN_HOSTS (colon-separated) when it is set,
// else ~/.ssh/known_hosts and /etc/ssh/ssh_known_hosts; only files that exist. Fails with
// "unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable" when none does.
Result<std::vector<std::string>> KnownHostsFiles();

enum class HostKeyVerdict { kKnown, kUnknown, kMismatch, kRevoked };

// Judges the server key `key_blob` (SSH wire format) presented by `host` on `port`.
HostKeyVerdict CheckHostKey(const std::vector<std::string>& files, const std::string& host,
                            int port, std::string_view key_blob);

}  // namespace ciconfig::reposync
