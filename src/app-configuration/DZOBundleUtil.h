#pragma once
// Where the telemetry finds its options file and checks the bundle identifier. The libraries are linked
// into the program, so the bundles that matter are the application's own.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources/Bundle.h"

class DZOBundleUtil {
 public:
  using BundleRef = std::shared_ptr<const platform::resources::Bundle>;

  // The application's bundle, or the one set for testing.
  static BundleRef mainBundle();
  static std::vector<BundleRef> relevantBundles();
  // The first bundle's path of "<name>.<type>", in the bundles' order.
  static std::optional<std::filesystem::path> optionsDictionaryPathWithResourceName(
      std::string_view name, std::string_view type, const std::vector<BundleRef>& bundles);
  // The URL schemes that the relevant bundles' Info.plists declare, in order.
  static std::vector<std::string> relevantURLSchemes();
  // True when some bundle's identifier equals the expected one (in an app extension, also when it does
  // once its last dot-separated part is removed).
  static bool hasBundleIdentifierPrefix(std::string_view expectedIdentifier, const std::vector<BundleRef>& bundles);
  static std::string bundleIdentifierByRemovingLastPartFrom(std::string_view identifier);

  // Makes the given bundle the main bundle of this process; nullptr restores the application's.
  static void setMainBundleForTesting(BundleRef bundle);
};
