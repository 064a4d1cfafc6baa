/*
 * Points the three XDG variables at a fresh temporary folder while the object lives, recording
 * each earlier value so the destructor can reset it, or unset it when it had none.
 */
#include "support/TempXdg.h"

#include <cstdlib>

namespace testsupport {

// dir_ is built in the initializer, so configHome() and the other paths exist before the body
// reads them.
TempXdg::TempXdg() : dir_("xdg") {
  const std::pair<const char*, std::string> variables[] = {
      {"XDG_CONFIG_HOME", configHome()}, {"XDG_DATA_HOME", dataHome()}, {"XDG_CACHE_HOME", cacheHome()}};
  for (const auto& [name, value] : variables) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

TempXdg::~TempXdg() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace testsupport
