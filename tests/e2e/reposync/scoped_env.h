// Sets or removes environment variables of the test process while in scope. Test-thread only.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace ciconfig::testing {

// Saves the old value of each named variable before changing it, and the destructor writes the
// saved values back through the same Apply. In both directions nullopt means unset, which differs
// from an empty string.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      // Copied before Apply, since setenv or unsetenv may invalidate the pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Apply(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ciconfig::testing
