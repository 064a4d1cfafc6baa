#pragma once
// Whether crash data may be collected and sent. The first source that has an answer decides:
//   1. the crash reporter's own sticky choice in its user defaults ("com.dazuvazorir.data_collection":
//      0 unset, 1 enabled, any other value disabled);
//   2. the application's Info.plist key "DazozovaDazuvazorirCollectionEnabled" (a boolean, a number or a
//      string read as a boolean);
//   3. the app's global data-collection default.
// The arbiter also offers a promise that is fulfilled once collection is on; switching collection off
// replaces it with a new pending one.
#include <cstdint>
#include <memory>
#include <mutex>

#include "crash-reporter/capture/DZRUserDefaults.h"
#include "platform/foundation/Value.h"
#include "promises/DZPPromise.h"

class DZOApp;

inline constexpr const char* kDZRDataCollectionStickyKey = "com.dazuvazorir.data_collection";
inline constexpr const char* kDZRCollectionEnabledPlistKey = "DazozovaDazuvazorirCollectionEnabled";
inline constexpr const char* kDZRLegacyCollectionEnabledPlistKey = "dazozova_dazuvazorir_collection_enabled";

// Proof, carried through every call of the report uploader, that its caller consulted the arbiter. A
// default-made token is not valid.
class DZRDataCollectionToken {
 public:
  DZRDataCollectionToken() = default;
  static DZRDataCollectionToken validToken() { return DZRDataCollectionToken(true); }
  bool isValid() const { return valid_; }

 private:
  explicit DZRDataCollectionToken(bool valid) : valid_(valid) {}
  bool valid_ = false;
};

class DZRDataCollectionArbiter {
 public:
  enum StickySetting : std::int64_t { kStickyUnset = 0, kStickyEnabled = 1, kStickyDisabled = 2 };

  DZRDataCollectionArbiter(std::shared_ptr<DZOApp> app, platform::Value::Dict appInfo,
                           std::shared_ptr<DZRUserDefaults> defaults = DZRUserDefaults::standardUserDefaults());

  // Without an app, the app's default is taken as on, as an app without a choice of its own answers.
  static bool isDazuvazorirCollectionEnabledWithApp(const DZOApp* app, const platform::Value::Dict& appInfo,
                                                    const DZRUserDefaults& defaults);
  // Decided anew on every call.
  bool isDazuvazorirCollectionEnabled() const;
  // Stores the sticky choice (written at once), then fulfils or replaces the promise.
  void setDazuvazorirCollectionEnabled(bool enabled);
  DZPPromise<void> waitForDazuvazorirCollectionEnabled() const;

  std::int64_t stickySetting() const;
  bool isLegacyDataCollectionKeyInPlist() const;

 private:
  const std::shared_ptr<DZOApp> app_;
  const platform::Value::Dict appInfo_;
  const std::shared_ptr<DZRUserDefaults> defaults_;
  mutable std::mutex lock_;
  bool collectionEnabled_;
  DZPPromise<void> promise_;
};
