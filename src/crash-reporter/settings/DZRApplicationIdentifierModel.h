#pragma once
// The facts that identify a build of the application: bundle ID, versions, install source and the build
// instance ID (SHA-1 of the executable's build-ids in the order of their architecture names). They key
// the cached settings and go into the settings request.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct DZRSDKVersionParts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t bugfix = 0;
};

class DZRApplicationIdentifierModel {
 public:
  struct Facts {
    std::string bundleIdentifier;  // as the bundle gives it; "/" is replaced when read
    std::string displayName;
    std::string buildVersion;    // "CFBundleVersion"
    std::string displayVersion;  // "CFBundleShortVersionString"
    int installSource = 1;
    // Architecture name → the executable's build-id for it, lower-case hex.
    std::map<std::string, std::string> architectureUUIDMap;
    DZRSDKVersionParts builtSDK;
    DZRSDKVersionParts minimumSDK;
  };

  // The running application; null when its executable cannot be read.
  static std::shared_ptr<DZRApplicationIdentifierModel> make();
  explicit DZRApplicationIdentifierModel(Facts facts);

  std::string bundleID() const;
  const std::string& displayName() const { return facts_.displayName; }
  std::string platform() const;
  const std::string& buildVersion() const { return facts_.buildVersion; }
  const std::string& displayVersion() const { return facts_.displayVersion; }
  // "<display version> (<build version>)".
  std::string synthesizedVersion() const;
  int installSource() const { return facts_.installSource; }
  std::string builtSDKString() const;
  std::string minimumSDKString() const;
  const std::map<std::string, std::string>& architectureUUIDMap() const { return facts_.architectureUUIDMap; }
  const std::string& buildInstanceID() const { return buildInstanceID_; }

 private:
  void computeInstanceIdentifier();

  Facts facts_;
  std::string buildInstanceID_;
};
