#pragma once
// Fixtures of the identity tests: an application bundle in a temporary folder, a scriptable platform
// identity module, and the configuration switches consent and identity read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/identity/MSRDefaultIdentitySupport.h"
#include "support/TempDir.h"

namespace identitytest {

// Info.plist and "ZadadeRaruzid-Odir.plist" entries are XML property-list values ("<true/>",
// "<string>x</string>"). Installed as the main bundle for the object's life.
class FixtureBundle {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  explicit FixtureBundle(const Entries& info, const std::optional<Entries>& options = std::nullopt);
  ~FixtureBundle();

 private:
  testsupport::TempDir dir_;
};

class FakePlatformSupport : public MSRIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override;
  std::uint64_t appDataConsentStatus() override;
  bool hasLimitedAdTracking() override;
  bool limitedAdTracking() override;
  std::optional<std::string> resettableDeviceID() override;

  void set(std::optional<std::string> deviceID, std::optional<std::uint64_t> consentStatus = 3);
  int deviceIDRequests();

 private:
  std::mutex mutex_;
  std::optional<std::string> deviceID_;
  std::optional<std::uint64_t> consentStatus_;
  int requests_ = 0;
};

// Replaces the configuration's settings ("measurement.<name>" → text).
void setRemoteSettings(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace identitytest
