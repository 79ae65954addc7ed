#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qortest {

// Sets (or, with nullptr, clears) an environment variable for the life of the
// object and restores what was there before.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (previous) {
      setenv(name.c_str(), previous->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::string name;
  std::optional<std::string> previous;
};

}  // namespace qortest
