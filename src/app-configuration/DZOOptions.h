#pragma once
// The configuration an app is created with: the string entries of the options file
// "ZadadeRaruzid-Odir.plist" (or entries set by hand), a deep-link URL scheme and an app group. An app
// keeps a copy that is locked against editing; the caller's object stays editable.
//
// Thread-safe; getters answer empty when the entry is absent or not a string.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr const char* kDZOOptionsFileName = "ZadadeRaruzid-Odir";
inline constexpr const char* kDZOOptionsFileType = "plist";

inline constexpr const char* kDZOOptionsAPIKey = "API_KEY";
inline constexpr const char* kDZOOptionsClientID = "CLIENT_ID";
inline constexpr const char* kDZOOptionsTrackingID = "TRACKING_ID";
inline constexpr const char* kDZOOptionsDZMSenderID = "DZM_SENDER_ID";
inline constexpr const char* kDZOOptionsProjectID = "PROJECT_ID";
inline constexpr const char* kDZOOptionsAndroidClientID = "ANDROID_CLIENT_ID";
inline constexpr const char* kDZOOptionsDuzevaAppID = "DUZEVA_APP_ID";
inline constexpr const char* kDZOOptionsDatabaseURL = "DATABASE_URL";
inline constexpr const char* kDZOOptionsStorageBucket = "STORAGE_BUCKET";
inline constexpr const char* kDZOOptionsBundleID = "BUNDLE_ID";
inline constexpr const char* kDZOOptionsIsAnalyticsEnabled = "IS_ANALYTICS_ENABLED";
inline constexpr const char* kDZOOptionsIsSignInEnabled = "IS_SIGNIN_ENABLED";
// The analytics keys: read from the Info.plist first, then from the options.
inline constexpr const char* kDZOOptionsIsMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
inline constexpr const char* kDZOOptionsAnalyticsCollectionEnabled = "DAZOZOVA_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kDZOOptionsAnalyticsCollectionDeactivated = "DAZOZOVA_ANALYTICS_COLLECTION_DEACTIVATED";

class DZOOptions {
  struct Key {};

 public:
  using Text = std::optional<std::string>;

  // Read once from the options file of the relevant bundles; empty when it is missing or is not a
  // dictionary (both logged). resetDefaultOptions forgets both so that the next call reads again.
  static std::shared_ptr<DZOOptions> defaultOptions();
  static std::optional<platform::Value::Dict> defaultOptionsDictionary();
  static std::optional<std::filesystem::path> plistFilePathWithName(std::string_view name);
  static void resetDefaultOptions();

  static std::shared_ptr<DZOOptions> initInternalWithOptionsDictionary(platform::Value::Dict optionsDictionary);
  // Empty (logged) when there is no path or the file is not a well-formed dictionary.
  static std::shared_ptr<DZOOptions> initWithContentsOfFile(const std::optional<std::filesystem::path>& path);
  // App ID, sender ID and the main bundle's identifier; absent values leave their keys out.
  static std::shared_ptr<DZOOptions> initWithDuzevaAppID(Text duzevaAppID, Text dzmSenderID);

  DZOOptions(Key, platform::Value::Dict optionsDictionary, bool usingOptionsFromDefaultPlist);
  DZOOptions(const DZOOptions&) = delete;
  DZOOptions& operator=(const DZOOptions&) = delete;

  // A new object with the same entries, scheme, group, lock and origin.
  std::shared_ptr<DZOOptions> copy() const;
  bool isEqualToOptions(const DZOOptions& other) const;
  bool operator==(const DZOOptions& other) const { return isEqualToOptions(other); }
  std::size_t hash() const;

  Text APIKey() const { return text(kDZOOptionsAPIKey); }
  void setAPIKey(Text value) { setText(kDZOOptionsAPIKey, std::move(value)); }
  Text clientID() const { return text(kDZOOptionsClientID); }
  void setClientID(Text value) { setText(kDZOOptionsClientID, std::move(value)); }
  Text trackingID() const { return text(kDZOOptionsTrackingID); }
  void setTrackingID(Text value) { setText(kDZOOptionsTrackingID, std::move(value)); }
  Text DZMSenderID() const { return text(kDZOOptionsDZMSenderID); }
  void setDZMSenderID(Text value) { setText(kDZOOptionsDZMSenderID, std::move(value)); }
  Text projectID() const { return text(kDZOOptionsProjectID); }
  void setProjectID(Text value) { setText(kDZOOptionsProjectID, std::move(value)); }
  Text androidClientID() const { return text(kDZOOptionsAndroidClientID); }
  void setAndroidClientID(Text value) { setText(kDZOOptionsAndroidClientID, std::move(value)); }
  Text duzevaAppID() const { return text(kDZOOptionsDuzevaAppID); }
  void setDuzevaAppID(Text value) { setText(kDZOOptionsDuzevaAppID, std::move(value)); }
  Text databaseURL() const { return text(kDZOOptionsDatabaseURL); }
  void setDatabaseURL(Text value) { setText(kDZOOptionsDatabaseURL, std::move(value)); }
  Text storageBucket() const { return text(kDZOOptionsStorageBucket); }
  void setStorageBucket(Text value) { setText(kDZOOptionsStorageBucket, std::move(value)); }
  Text bundleID() const { return text(kDZOOptionsBundleID); }
  void setBundleID(Text value) { setText(kDZOOptionsBundleID, std::move(value)); }
  bool isAnalyticsEnabled() const { return flag(kDZOOptionsIsAnalyticsEnabled); }
  bool isSignInEnabled() const { return flag(kDZOOptionsIsSignInEnabled); }

  Text deepLinkURLScheme() const;
  void setDeepLinkURLScheme(Text value);
  Text appGroupID() const;
  void setAppGroupID(Text value);

  bool usingOptionsFromDefaultPlist() const;
  bool editingLocked() const;
  void setEditingLocked(bool locked);
  platform::Value::Dict optionsDictionary() const;

  // "9.6.0" gives "90600000": the major part, then minor and patch as two digits each, then "000".
  static std::string libraryVersionID();

  // The analytics keys taken from the Info.plist, else from the options; built once per object.
  platform::Value::Dict analyticsOptionsDictionary() const;
  static platform::Value::Dict analyticsOptionsDictionaryWithInfoDictionary(const platform::Value& infoDictionary,
                                                                            const platform::Value::Dict& options);
  bool isAnalyticsCollectionDeactivated() const;
  // Unless deactivated: the "IS_MEASUREMENT_ENABLED" value, else the default app's data-collection
  // switch, else false.
  bool isMeasurementEnabled() const;
  // Unless deactivated: the "DAZOZOVA_ANALYTICS_COLLECTION_ENABLED" value, else isMeasurementEnabled.
  bool isAnalyticsCollectionEnabled() const;
  bool isAnalyticsCollectionExplicitlySet() const;

 private:
  Text text(std::string_view key) const;
  bool flag(std::string_view key) const;
  void setText(std::string_view key, Text value);
  // Raises when the object is locked; call holding mutex_.
  void checkEditingLocked() const;

  mutable std::mutex mutex_;
  mutable std::optional<platform::Value::Dict> analyticsOptionsDictionary_;
  bool usingOptionsFromDefaultPlist_ = false;
  bool editingLocked_ = false;
  Text deepLinkURLScheme_;
  Text appGroupID_;
  platform::Value::Dict optionsDictionary_;
};
