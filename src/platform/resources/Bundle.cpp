/*
 * Locates the application's resources folder and serves files and the Info.plist from it.
 * Bundle::main builds one Bundle from the installed data folder next to the executable, else the
 * build tree's folder, plus the compiled-in identity; pathForResource turns a name and type into a
 * path kept inside that folder. The info dictionary is read once on first use, and the built-in
 * identifier, version and build, when non-empty, replace the file's values.
 */
#include "platform/resources/Bundle.h"

#include "platform/BuildInfo.h"
#include "platform/process/ProcessInfo.h"
#include "platform/resources/PropertyList.h"

namespace platform::resources {
namespace {

constexpr const char* kInfoPlistName = "Info.plist";

// The data folder relative to the installation prefix, as CMake installs it ("share/mirelon-x").
std::filesystem::path installedDataFolderRelativeToPrefix() {
  std::string_view prefix = APP_INSTALL_PREFIX;
  std::string_view data = APP_INSTALL_DATADIR;
  // With prefix /usr and data folder /usr/share/app this leaves "share/app" once the slash is
  // stripped; a data folder outside the prefix keeps its full path minus leading slashes.
  if (data.substr(0, prefix.size()) == prefix) data.remove_prefix(prefix.size());
  while (!data.empty() && data.front() == '/') data.remove_prefix(1);
  return std::filesystem::path(data);
}

}  // namespace

BundleIdentity builtInIdentity() { return {APP_BUNDLE_ID, APP_VERSION, APP_BUILD_NUMBER}; }

std::filesystem::path locateResourcesFolder() {
  auto executable = process::executablePath();
  if (!executable.empty()) {
    // Two levels up from the executable is the prefix when it is installed as prefix/bin/name.
    auto installed = executable.parent_path().parent_path() / installedDataFolderRelativeToPrefix();
    std::error_code error;
    if (std::filesystem::is_directory(installed, error)) return installed.lexically_normal();
  }
  // Used when there is no executable path or no installed data folder.
  return APP_BUILD_RESOURCES;
}

const Bundle& Bundle::main() {
  static auto* bundle = new Bundle(locateResourcesFolder(), builtInIdentity());
  return *bundle;
}

Bundle::Bundle(std::filesystem::path resourcesFolder, BundleIdentity identity)
    : resourcesFolder_(std::move(resourcesFolder)), identity_(std::move(identity)) {}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                             std::string_view subdirectory) const {
  std::string file(name);
  if (!type.empty()) {
    // "plist" and ".plist" both give name.plist.
    if (type.front() != '.') file += '.';
    file += type;
  }
  // Names come from our own code; still, nothing may step outside the resources folder.
  auto relative = (std::filesystem::path(subdirectory) / file).lexically_normal();
  // Normalising first folds inner ".." steps, so "a/../../x" becomes "../x" and is refused by its
  // first element.
  if (file.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..") return std::nullopt;
  auto path = resourcesFolder_ / relative;
  std::error_code error;
  // A file that does not exist, or whose existence can't be checked, gives nullopt.
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return path;
}

Result<Value> Bundle::propertyListResource(std::string_view name) const {
  auto path = pathForResource(name, "plist");
  if (!path) {
    return Error::withDescription(kPropertyListErrorDomain, kPropertyListUnreadable,
                                  "The bundle has no resource " + std::string(name) + ".plist");
  }
  return readPropertyListFile(*path);
}

void Bundle::loadInfo() const {
  // call_once makes the read and the writes to info_ and infoError_ happen once, even with several
  // threads asking.
  std::call_once(infoOnce_, [this] {
    // Starts as an empty dictionary, so a failed read still yields a dictionary holding the
    // built-in identity.
    Value info = Value::Dict{};
    auto read = readPropertyListFile(resourcesFolder_ / kInfoPlistName);
    if (!read) {
      infoError_ = read.error();
    } else if (!read->isDictionary()) {
      infoError_ = Error::withDescription(kPropertyListErrorDomain, kPropertyListUnsupportedValue,
                                          "The Info.plist does not hold a dictionary");
    } else {
      info = std::move(*read);
    }
    if (!identity_.identifier.empty()) info[kBundleIdentifierKey] = identity_.identifier;
    if (!identity_.version.empty()) info[kBundleShortVersionKey] = identity_.version;
    if (!identity_.build.empty()) info[kBundleVersionKey] = identity_.build;
    info_ = std::move(info);
  });
}

const Value& Bundle::infoDictionary() const {
  loadInfo();
  return info_;
}

const Value* Bundle::infoValue(std::string_view key) const { return infoDictionary().find(key); }

std::optional<Error> Bundle::infoError() const {
  loadInfo();
  return infoError_;
}

std::string Bundle::infoString(std::string_view key) const {
  auto* value = infoValue(key);
  // Absent or non-string values give an empty string.
  return value && value->isString() ? *value->string() : std::string();
}

std::string Bundle::bundleIdentifier() const { return infoString(kBundleIdentifierKey); }
std::string Bundle::shortVersion() const { return infoString(kBundleShortVersionKey); }
std::string Bundle::buildVersion() const { return infoString(kBundleVersionKey); }

}  // namespace platform::resources
