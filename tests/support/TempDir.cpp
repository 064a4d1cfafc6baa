/*
 * Makes a uniquely named folder with mkdtemp under TMPDIR (or /tmp when TMPDIR is unset or empty),
 * and removes the whole tree when the object is destroyed. homeIn builds an environment that
 * points HOME and the XDG variables into such a folder.
 */
#include "support/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // The prefix "test" gives a pattern like "/tmp/test-XXXXXX"; mkdtemp replaces the X's in place,
  // so it needs a writable, NUL-terminated copy.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = buffer.data();
}

// Every call takes an error_code, so a failure leaves files behind instead of throwing from the
// destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so that removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

// Only names the folders; it does not create config, data or cache.
std::vector<std::pair<std::string, std::string>> homeIn(const TempDir& dir) {
  return {{"HOME", dir.path()},
          {"XDG_CONFIG_HOME", dir.file("config")},
          {"XDG_DATA_HOME", dir.file("data")},
          {"XDG_CACHE_HOME", dir.file("cache")}};
}

}  // namespace testsupport
