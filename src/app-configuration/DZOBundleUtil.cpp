/*
 * Finds the process's main bundle, which a test may swap, and answers lookups over lists of
 * bundles: the path of a named resource, the URL schemes declared in Info.plist and whether a
 * bundle identifier matches. The swapped bundle is process-wide state read under its own mutex on
 * every mainBundle call, so a swap takes effect on the next call. relevantBundles is only the main
 * bundle, so the scheme lookup reads the main bundle alone.
 */
#include "app-configuration/DZOBundleUtil.h"

#include <mutex>

#include "platform-utilities/DUUAppEnvironmentUtil.h"

namespace {

struct MainBundleOverride {
  std::mutex mutex;
  DZOBundleUtil::BundleRef bundle;
};

MainBundleOverride& mainBundleOverride() {
  // Allocated once and never freed, so it is still usable from code running while static objects
  // are being destroyed at exit.
  static auto* state = new MainBundleOverride;
  return *state;
}

}  // namespace

DZOBundleUtil::BundleRef DZOBundleUtil::mainBundle() {
  {
    auto& state = mainBundleOverride();
    std::lock_guard lock(state.mutex);
    // The override is checked before the application's bundle on every call, so setting nullptr
    // brings the application's bundle back at once.
    if (state.bundle) return state.bundle;
  }
  // The application's bundle lives for the whole process; the reference does not own it.
  static auto* application = new BundleRef(&platform::resources::Bundle::main(), [](const auto*) {});
  return *application;
}

std::vector<DZOBundleUtil::BundleRef> DZOBundleUtil::relevantBundles() { return {mainBundle()}; }

std::optional<std::filesystem::path> DZOBundleUtil::optionsDictionaryPathWithResourceName(
    std::string_view name, std::string_view type, const std::vector<BundleRef>& bundles) {
  for (const BundleRef& bundle : bundles) {
    // Empty references in the list are skipped rather than dereferenced.
    if (!bundle) continue;
    if (auto path = bundle->pathForResource(name, type)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> DZOBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  for (const BundleRef& bundle : relevantBundles()) {
    // Info.plists without the key, with a non-array value, or with non-string schemes contribute
    // nothing; no error is reported.
    const platform::Value* types = bundle->infoValue("CFBundleURLTypes");
    if (!types || !types->array()) continue;
    for (const platform::Value& type : *types->array()) {
      const platform::Value* entries = type.find("CFBundleURLSchemes");
      if (!entries || !entries->array()) continue;
      for (const platform::Value& scheme : *entries->array()) {
        if (scheme.string()) schemes.push_back(*scheme.string());
      }
    }
  }
  return schemes;
}

bool DZOBundleUtil::hasBundleIdentifierPrefix(std::string_view expectedIdentifier,
                                              const std::vector<BundleRef>& bundles) {
  // Read once per call; outside an app extension only exact matches count.
  const bool inExtension = DUUAppEnvironmentUtil::isAppExtension();
  for (const BundleRef& bundle : bundles) {
    if (!bundle) continue;
    const std::string identifier = bundle->bundleIdentifier();
    if (identifier == expectedIdentifier) return true;
    // For example, an extension whose identifier is "a.b.c.share" matches the expected "a.b.c",
    // because removing the last part leaves "a.b.c".
    if (inExtension && bundleIdentifierByRemovingLastPartFrom(identifier) == expectedIdentifier) return true;
  }
  return false;
}

std::string DZOBundleUtil::bundleIdentifierByRemovingLastPartFrom(std::string_view identifier) {
  const auto lastDot = identifier.rfind('.');
  // An identifier with no dot yields an empty string.
  if (lastDot == std::string_view::npos) return {};
  return std::string(identifier.substr(0, lastDot));
}

void DZOBundleUtil::setMainBundleForTesting(BundleRef bundle) {
  auto& state = mainBundleOverride();
  std::lock_guard lock(state.mutex);
  state.bundle = std::move(bundle);
}
