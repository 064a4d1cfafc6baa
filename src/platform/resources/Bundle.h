#pragma once
// The application's bundle: its built-in identity, its resources folder and its Info.plist.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Result.h"
#include "platform/foundation/Value.h"

namespace platform::resources {

inline constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kBundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr const char* kBundleVersionKey = "CFBundleVersion";

struct BundleIdentity {
  std::string identifier;  // "CFBundleIdentifier"
  std::string version;     // "CFBundleShortVersionString"
  std::string build;       // "CFBundleVersion"
};

// The identity built into the program (CMake's APP_BUNDLE_ID, project version and APP_BUILD_NUMBER).
BundleIdentity builtInIdentity();
// "<folder of the executable>/../share/mirelon-x" when it exists (an installed tree, wherever it was
// moved), else the build tree's resources folder.
std::filesystem::path locateResourcesFolder();

class Bundle {
 public:
  // The application's bundle: the built-in identity over the Info.plist of locateResourcesFolder().
  static const Bundle& main();

  // A bundle over any folder (tests point one at fixtures). The identity's non-empty fields take the
  // place of the Info.plist's values for their keys.
  explicit Bundle(std::filesystem::path resourcesFolder, BundleIdentity identity = {});

  const std::filesystem::path& resourcePath() const { return resourcesFolder_; }

  // "<name>.<type>" in the resources folder (or its subdirectory), a file or a folder; empty when there
  // is none. With an empty type the name is the whole file name.
  std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type,
                                                       std::string_view subdirectory = {}) const;
  // The property list resource "<name>.plist".
  Result<Value> propertyListResource(std::string_view name) const;

  // The Info.plist's dictionary with the identity over it; read once, on first use. A missing or
  // unreadable Info.plist leaves the identity alone (infoError tells why).
  const Value& infoDictionary() const;
  const Value* infoValue(std::string_view key) const;
  std::optional<Error> infoError() const;

  // String values of the identity keys, "" when absent or not strings.
  std::string bundleIdentifier() const;
  std::string shortVersion() const;
  std::string buildVersion() const;

 private:
  void loadInfo() const;
  std::string infoString(std::string_view key) const;

  std::filesystem::path resourcesFolder_;
  BundleIdentity identity_;
  mutable std::once_flag infoOnce_;
  mutable Value info_;
  mutable std::optional<Error> infoError_;
};

}  // namespace platform::resources
