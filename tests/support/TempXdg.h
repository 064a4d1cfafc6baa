#pragma once
// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME at folders inside a fresh temporary folder
// for the life of the object (child processes inherit them), and restores the previous values after.
// The three folders do not exist yet: the code under test makes what it needs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class TempXdg {
 public:
  TempXdg();
  ~TempXdg();
  TempXdg(const TempXdg&) = delete;
  TempXdg& operator=(const TempXdg&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string configHome() const { return dir_.file("config"); }
  std::string dataHome() const { return dir_.file("data"); }
  std::string cacheHome() const { return dir_.file("cache"); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
