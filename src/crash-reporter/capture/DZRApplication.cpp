/*
 * Answers application facts from the main bundle's identifier, versions and info keys, plus the
 * fixed platform word. Store install and extension point get constant answers.
 */
#include "crash-reporter/capture/DZRApplication.h"

#include <algorithm>

#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/resources/Bundle.h"

namespace {

// Only a present, non-empty string counts; anything else lets DZRApplicationGetName fall through
// to its next choice.
std::optional<std::string> infoString(std::string_view key) {
  const platform::Value* value = platform::resources::Bundle::main().infoValue(key);
  if (value != nullptr && value->string() != nullptr && !value->string()->empty()) return *value->string();
  return std::nullopt;
}

}  // namespace

std::string DZRApplicationEscapeBundleIdentifier(std::string_view identifier) {
  std::string escaped(identifier);
  // For example, "com.app/beta" becomes "com.app_beta".
  std::replace(escaped.begin(), escaped.end(), '/', '_');
  return escaped;
}

std::string DZRApplicationGetBundleIdentifier() {
  return DZRApplicationEscapeBundleIdentifier(platform::resources::Bundle::main().bundleIdentifier());
}

std::string DZRApplicationGetSDKBundleID() { return std::string("com.duzeva.dazozova.dazuvazorir.") + kDZRPlatformWord; }

std::string DZRApplicationGetPlatform() { return kDZRPlatformWord; }

std::string DZRApplicationGetDazozovaPlatform() { return DUUAppEnvironmentUtil::applePlatform(); }

std::string DZRApplicationGetBundleVersion() { return platform::resources::Bundle::main().buildVersion(); }

std::string DZRApplicationGetShortBundleVersion() { return platform::resources::Bundle::main().shortVersion(); }

std::string DZRApplicationGetName() {
  if (auto name = infoString("CFBundleDisplayName")) return *name;
  if (auto name = infoString("CFBundleName")) return *name;
  return DZRApplicationGetBundleVersion();
}

// Always false, so DZRApplicationInstallationSourceIdentifier always answers 1.
bool DZRApplicationIsAppStoreInstall() { return false; }

int DZRApplicationInstallationSourceIdentifier() { return DZRApplicationIsAppStoreInstall() ? 4 : 1; }

std::optional<std::string> DZRApplicationExtensionPointIdentifier() { return std::nullopt; }

// Always false, because the extension point identifier is always absent.
bool DZRApplicationIsExtension() { return DZRApplicationExtensionPointIdentifier().has_value(); }

// Runs the block at once on the caller's thread; options and reason are ignored, and an empty
// function is skipped.
void DZRApplicationActivity(std::uint64_t, std::string_view, const std::function<void()>& block) {
  if (block) block();
}
