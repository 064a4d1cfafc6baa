/*
 * Holds and reads app configuration: a dictionary of string entries plus a deep-link scheme, an
 * app group and an editing lock, all guarded by the object's own mutex. The default options come
 * from the options file in the relevant bundles. They are read and built at most once into
 * process-wide state until resetDefaultOptions clears it. Analytics switches are resolved from the
 * main bundle's Info.plist first, then from the options, cached per object, and can fall back to
 * the default app's data-collection setting.
 */
#include "app-configuration/DZOOptions.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOBundleUtil.h"
#include "app-configuration/DZOLogger.h"
#include "app-configuration/DZOSDKVersion.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"
#include "platform/resources/PropertyList.h"

using platform::Value;

namespace {

// Only these keys are looked up in the Info.plist; every other entry comes from the options
// dictionary alone.
constexpr const char* kAnalyticsKeys[] = {kDZOOptionsIsMeasurementEnabled, kDZOOptionsAnalyticsCollectionEnabled,
                                          kDZOOptionsAnalyticsCollectionDeactivated};

// Process-wide cache of the default file. The two flags record that reading or building was
// already tried, so a missing file or a failed read is not retried until reset.
struct DefaultOptionsState {
  std::mutex mutex;
  bool dictionaryRead = false;
  std::optional<Value::Dict> dictionary;
  bool optionsBuilt = false;
  std::shared_ptr<DZOOptions> options;
};

DefaultOptionsState& defaultState() {
  static auto* state = new DefaultOptionsState;
  return *state;
}

std::optional<Value::Dict> readDictionary(const std::filesystem::path& path) {
  auto read = platform::resources::readPropertyListFile(path);
  // A file that reads but whose root is not a dictionary counts as absent, just like an unreadable
  // one.
  if (!read || !read->dict()) return std::nullopt;
  return *read->dict();
}

bool boolEntry(const Value::Dict& dictionary, std::string_view key) {
  auto found = dictionary.find(key);
  return found != dictionary.end() && found->second.boolValue();
}

std::size_t hashOf(const std::optional<std::string>& text) { return text ? std::hash<std::string>()(*text) : 0; }

}  // namespace

std::shared_ptr<DZOOptions> DZOOptions::defaultOptions() {
  auto& state = defaultState();
  {
    std::lock_guard lock(state.mutex);
    // Fast path under the lock. The dictionary is read outside it because defaultOptionsDictionary
    // takes the same non-recursive mutex.
    if (state.optionsBuilt) return state.options;
  }
  auto dictionary = defaultOptionsDictionary();
  std::lock_guard lock(state.mutex);
  // Another thread may have finished building while this one was reading, so the flag is checked
  // again and the first result kept. A missing dictionary still marks the options as built and
  // leaves them null.
  if (!state.optionsBuilt) {
    state.optionsBuilt = true;
    if (dictionary) state.options = initInternalWithOptionsDictionary(std::move(*dictionary));
  }
  return state.options;
}

std::optional<Value::Dict> DZOOptions::defaultOptionsDictionary() {
  auto& state = defaultState();
  std::lock_guard lock(state.mutex);
  // The flag is set before the lookup, so a missing or malformed file is also remembered and its
  // error logged only once until reset.
  if (state.dictionaryRead) return state.dictionary;
  state.dictionaryRead = true;
  auto path = plistFilePathWithName(kDZOOptionsFileName);
  if (!path) return std::nullopt;
  state.dictionary = readDictionary(*path);
  if (!state.dictionary) {
    DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000011", "The configuration file is not a dictionary: '%@.%@'.",
                       kDZOOptionsFileName, kDZOOptionsFileType);
  }
  return state.dictionary;
}

std::optional<std::filesystem::path> DZOOptions::plistFilePathWithName(std::string_view name) {
  auto path =
      DZOBundleUtil::optionsDictionaryPathWithResourceName(name, kDZOOptionsFileType, DZOBundleUtil::relevantBundles());
  if (!path) {
    DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.", name,
                       kDZOOptionsFileType);
  }
  return path;
}

void DZOOptions::resetDefaultOptions() {
  auto& state = defaultState();
  std::lock_guard lock(state.mutex);
  state.dictionaryRead = false;
  state.dictionary.reset();
  state.optionsBuilt = false;
  state.options.reset();
}

DZOOptions::DZOOptions(Key, Value::Dict optionsDictionary, bool usingOptionsFromDefaultPlist)
    : usingOptionsFromDefaultPlist_(usingOptionsFromDefaultPlist), optionsDictionary_(std::move(optionsDictionary)) {}

std::shared_ptr<DZOOptions> DZOOptions::initInternalWithOptionsDictionary(Value::Dict optionsDictionary) {
  // Marks the result as coming from the default plist; the public factories pass false.
  return std::make_shared<DZOOptions>(Key{}, std::move(optionsDictionary), true);
}

std::shared_ptr<DZOOptions> DZOOptions::initWithContentsOfFile(const std::optional<std::filesystem::path>& path) {
  if (!path) {
    DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  auto dictionary = readDictionary(*path);
  if (!dictionary) {
    DZOLogAtErrorLevel(kDZOLoggerServiceCore, "I-COR000014",
                       "The configuration file at %@ does not exist or is not a well-formed plist file.",
                       path->string());
    return nullptr;
  }
  return std::make_shared<DZOOptions>(Key{}, std::move(*dictionary), false);
}

std::shared_ptr<DZOOptions> DZOOptions::initWithDuzevaAppID(Text duzevaAppID, Text dzmSenderID) {
  Value::Dict dictionary;
  if (duzevaAppID) dictionary[kDZOOptionsDuzevaAppID] = *duzevaAppID;
  if (dzmSenderID) dictionary[kDZOOptionsDZMSenderID] = *dzmSenderID;
  const std::string bundleID = DZOBundleUtil::mainBundle()->bundleIdentifier();
  if (!bundleID.empty()) dictionary[kDZOOptionsBundleID] = bundleID;
  return std::make_shared<DZOOptions>(Key{}, std::move(dictionary), false);
}

std::shared_ptr<DZOOptions> DZOOptions::copy() const {
  std::lock_guard lock(mutex_);
  auto other = std::make_shared<DZOOptions>(Key{}, optionsDictionary_, usingOptionsFromDefaultPlist_);
  other->deepLinkURLScheme_ = deepLinkURLScheme_;
  other->appGroupID_ = appGroupID_;
  // The lock state is copied too, so copying a locked object gives another locked object. The
  // cached analytics dictionary is not copied; the new object builds its own on first use.
  other->editingLocked_ = editingLocked_;
  return other;
}

bool DZOOptions::isEqualToOptions(const DZOOptions& other) const {
  if (this == &other) return true;
  // The analytics dictionaries are fetched before scoped_lock because each call takes its own
  // object's mutex, which is not recursive.
  auto analytics = analyticsOptionsDictionary();
  auto otherAnalytics = other.analyticsOptionsDictionary();
  // scoped_lock takes both mutexes without deadlock even when two threads compare the same pair in
  // opposite order.
  std::scoped_lock lock(mutex_, other.mutex_);
  return optionsDictionary_ == other.optionsDictionary_ && deepLinkURLScheme_ == other.deepLinkURLScheme_ &&
         appGroupID_ == other.appGroupID_ && analytics == otherAnalytics;
}

std::size_t DZOOptions::hash() const {
  std::lock_guard lock(mutex_);
  // The dictionary is hashed through its text description, and the scheme and group are XORed in.
  // An absent scheme or group contributes 0, and the analytics dictionary does not enter the hash.
  return std::hash<std::string>()(Value(optionsDictionary_).description()) ^ hashOf(deepLinkURLScheme_) ^
         hashOf(appGroupID_);
}

DZOOptions::Text DZOOptions::text(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = optionsDictionary_.find(key);
  // A value that is present but not a string, such as a number, reads as empty.
  if (found == optionsDictionary_.end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

bool DZOOptions::flag(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return boolEntry(optionsDictionary_, key);
}

void DZOOptions::setText(std::string_view key, Text value) {
  std::lock_guard lock(mutex_);
  checkEditingLocked();
  // A value stores the string; an empty value erases the key, and erasing an absent key does
  // nothing.
  if (value) {
    optionsDictionary_[std::string(key)] = std::move(*value);
  } else if (auto found = optionsDictionary_.find(key); found != optionsDictionary_.end()) {
    optionsDictionary_.erase(found);
  }
}

void DZOOptions::checkEditingLocked() const {
  if (editingLocked_) {
    throw platform::NamedException(kDZOExceptionName,
                                   "Attempted to modify options after it's set on DZOApp. Please modify all "
                                   "properties before initializing DZOApp.");
  }
}

DZOOptions::Text DZOOptions::deepLinkURLScheme() const {
  std::lock_guard lock(mutex_);
  return deepLinkURLScheme_;
}

void DZOOptions::setDeepLinkURLScheme(Text value) {
  std::lock_guard lock(mutex_);
  checkEditingLocked();
  deepLinkURLScheme_ = std::move(value);
}

DZOOptions::Text DZOOptions::appGroupID() const {
  std::lock_guard lock(mutex_);
  return appGroupID_;
}

void DZOOptions::setAppGroupID(Text value) {
  std::lock_guard lock(mutex_);
  checkEditingLocked();
  appGroupID_ = std::move(value);
}

bool DZOOptions::usingOptionsFromDefaultPlist() const {
  std::lock_guard lock(mutex_);
  return usingOptionsFromDefaultPlist_;
}

bool DZOOptions::editingLocked() const {
  std::lock_guard lock(mutex_);
  return editingLocked_;
}

void DZOOptions::setEditingLocked(bool locked) {
  std::lock_guard lock(mutex_);
  editingLocked_ = locked;
}

Value::Dict DZOOptions::optionsDictionary() const {
  std::lock_guard lock(mutex_);
  return optionsDictionary_;
}

std::string DZOOptions::libraryVersionID() {
  static const std::string id = [] {
    std::vector<std::string> parts;
    const std::string version = DZOSDKVersionString();
    std::size_t start = 0;
    // Splits the version at each dot; "10.12.3" gives "10", "12" and "3".
    for (std::size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(version.substr(start, dot - start));
    }
    parts.push_back(version.substr(start));
    parts.resize(3);
    // Minor and patch are zero-padded to at least two digits: "10.12.3" gives "10" + "12" + "03" +
    // "000" = "101203000". A part above 99 keeps all its digits.
    return platform::format("%@%@%@000", parts[0], platform::format("%02d", platform::integerValueOfString(parts[1])),
                            platform::format("%02d", platform::integerValueOfString(parts[2])));
  }();
  return id;
}

Value::Dict DZOOptions::analyticsOptionsDictionaryWithInfoDictionary(const Value& infoDictionary,
                                                                     const Value::Dict& options) {
  Value::Dict analytics;
  for (const char* key : kAnalyticsKeys) {
    // An Info.plist value wins even when the options hold the same key; a key found in neither
    // source is left out.
    if (const Value* fromInfo = infoDictionary.find(key)) {
      analytics[key] = *fromInfo;
    } else if (auto fromOptions = options.find(key); fromOptions != options.end()) {
      analytics[key] = fromOptions->second;
    }
  }
  return analytics;
}

Value::Dict DZOOptions::analyticsOptionsDictionary() const {
  std::lock_guard lock(mutex_);
  if (!analyticsOptionsDictionary_) {
    analyticsOptionsDictionary_ =
        analyticsOptionsDictionaryWithInfoDictionary(DZOBundleUtil::mainBundle()->infoDictionary(), optionsDictionary_);
  }
  return *analyticsOptionsDictionary_;
}

bool DZOOptions::isAnalyticsCollectionDeactivated() const {
  return boolEntry(analyticsOptionsDictionary(), kDZOOptionsAnalyticsCollectionDeactivated);
}

bool DZOOptions::isMeasurementEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const Value::Dict analytics = analyticsOptionsDictionary();
  // An explicit measurement value is used as it is. Only when the key is absent from both sources
  // does the default app decide, and with no configured default app the answer is false.
  if (auto found = analytics.find(kDZOOptionsIsMeasurementEnabled); found != analytics.end()) {
    return found->second.boolValue();
  }
  // Asked without holding this object's lock: the app object takes its own locks.
  if (!DZOApp::isDefaultAppConfigured()) return false;
  auto app = DZOApp::defaultApp();
  return app && app->isDataCollectionDefaultEnabled();
}

bool DZOOptions::isAnalyticsCollectionEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  const Value::Dict analytics = analyticsOptionsDictionary();
  if (auto found = analytics.find(kDZOOptionsAnalyticsCollectionEnabled); found != analytics.end()) {
    return found->second.boolValue();
  }
  // Falls back to isMeasurementEnabled, which repeats the deactivation check against the same
  // cached dictionary.
  return isMeasurementEnabled();
}

bool DZOOptions::isAnalyticsCollectionExplicitlySet() const {
  // Deactivation counts as an explicit choice. Otherwise a key counts only when its value passes
  // isNumber, so a string stored under that key does not.
  if (isAnalyticsCollectionDeactivated()) return true;
  const Value::Dict analytics = analyticsOptionsDictionary();
  for (const char* key : {kDZOOptionsAnalyticsCollectionEnabled, kDZOOptionsIsMeasurementEnabled}) {
    if (auto found = analytics.find(key); found != analytics.end() && found->second.isNumber()) return true;
  }
  return false;
}
