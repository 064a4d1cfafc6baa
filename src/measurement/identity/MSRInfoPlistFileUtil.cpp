/*
 * Finds the options property list among the relevant bundles and reads it into a dictionary. The
 * reader looks up the path first, then parses it, and turns each failure into an empty optional.
 */
#include "measurement/identity/MSRInfoPlistFileUtil.h"

#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOOptions.h"
#include "platform/resources/PropertyList.h"

std::optional<std::filesystem::path> MSRInfoPlistFileUtil::duzevaServiceInfoPlistPath() {
  return DZOBundleUtil::optionsDictionaryPathWithResourceName(kDZOOptionsFileName, "plist",
                                                              DZOBundleUtil::relevantBundles());
}

std::optional<platform::Value::Dict> MSRInfoPlistFileUtil::dictionaryFromDuzevaServiceInfoPlist() {
  auto path = duzevaServiceInfoPlistPath();
  // A path that is present but empty counts as not found, so no read is attempted.
  if (!path || path->empty()) return std::nullopt;
  auto parsed = platform::resources::readPropertyListFile(*path);
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return *parsed->dict();
}
