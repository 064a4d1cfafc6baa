/*
 * Supplies the identity tests' fixtures. FixtureBundle writes Info.plist and an optional options
 * plist into a temporary folder, then installs that folder as the main bundle until the object is
 * destroyed. FakePlatformSupport answers the identity-support interface from a device ID and
 * consent status the test sets, with one mutex over all its state, so the identity's queue and the
 * test thread can use it together. setRemoteSettings replaces the default remote configuration's
 * settings.
 */
#include "IdentityTestSupport.h"

#include <fstream>
#include <memory>

#include "app-configuration/DZOBundleUtil.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "platform/resources/Bundle.h"

namespace identitytest {

namespace {

void writePlist(const std::string& path, const FixtureBundle::Entries& entries) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  // Values are written raw, so each one must already be an XML property-list element.
  for (const auto& [key, value] : entries) out << "<key>" << key << "</key>" << value << "\n";
  out << "</dict></plist>\n";
}

}  // namespace

FixtureBundle::FixtureBundle(const Entries& info, const std::optional<Entries>& options) : dir_("identity-bundle") {
  writePlist(dir_.file("Info.plist"), info);
  if (options) writePlist(dir_.file("ZadadeRaruzid-Odir.plist"), *options);
  DZOBundleUtil::setMainBundleForTesting(std::make_shared<platform::resources::Bundle>(dir_.path()));
}

FixtureBundle::~FixtureBundle() { DZOBundleUtil::setMainBundleForTesting(nullptr); }

bool FakePlatformSupport::hasAppDataConsentStatus() {
  std::lock_guard lock(mutex_);
  return consentStatus_.has_value();
}

std::uint64_t FakePlatformSupport::appDataConsentStatus() {
  std::lock_guard lock(mutex_);
  // Reads as 0 when no status was set, while hasAppDataConsentStatus reports false.
  return consentStatus_.value_or(0);
}

bool FakePlatformSupport::hasLimitedAdTracking() { return true; }

bool FakePlatformSupport::limitedAdTracking() {
  std::lock_guard lock(mutex_);
  // Limited ad tracking is on exactly when no device ID is set.
  return !deviceID_;
}

std::optional<std::string> FakePlatformSupport::resettableDeviceID() {
  std::lock_guard lock(mutex_);
  // Only device-ID reads are counted, which lets a test tell whether a gated refresh asked for
  // one.
  ++requests_;
  return deviceID_;
}

void FakePlatformSupport::set(std::optional<std::string> deviceID, std::optional<std::uint64_t> consentStatus) {
  std::lock_guard lock(mutex_);
  deviceID_ = std::move(deviceID);
  consentStatus_ = consentStatus;
}

int FakePlatformSupport::deviceIDRequests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void setRemoteSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
  MSRRemoteConfig::defaultInstance()->settings().replaceSettings(settings);
}

}  // namespace identitytest
