// The client-side SSH settings the mirror honours: `Hostname` and `Port` of the OpenSSH
// client configuration files, and the agent socket check made before an SSH pull.
// Reads files and the environment only; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ciconfig::reposync {

struct SshHostSettings {
  std::optional<std::string> hostname;
  std::optional<int> port;
};

// The settings for `host` from `files` (first value obtained wins, as in the OpenSSH client);
// files that do not exist are skipped. `Include` is followed; `Match` blocks never apply.
SshHostSettings LookupSshConfig(const std::string& host, const std::vector<std::string>& files);

// ~/.ssh/config and /etc/ssh/ssh_config.
std::vector<std::string> DefaultSshConfigFiles();

// True when `host` matches the space- or comma-separated pattern list (`*`, `?`, `!` negation).
bool MatchHostPatternList(std::string_view patterns, std::string_view host);

// Checks that SSH_AUTH_SOCK names an agent socket that accepts connections.
Error CheckSshAgent();

// The current user's home directory (HOME, else the password database).
std::string HomeDirectory();

}  // namespace ciconfig::reposync
