/*
 * Assembles the experiments fetch request: an app property built from the injected app-info
 * provider, plus one client property per registered SDK. SDK properties live in a name-keyed map
 * under a mutex, and request() snapshots that map before serializing it.
 */
#include "measurement/experiments/MSREExperimentRequestBuilder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "measurement/experiments/MSREMonitor.h"
#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/files/Files.h"

namespace {

// The platform the service knows this application by.
constexpr const char* kPlatformName = "linux";

// Takes the first non-empty variable in this order, then cuts at ':', '.' and '@' in turn. For
// example, "de_AT.UTF-8@euro:en" becomes "de_AT" and then "de-at". An unset value, "C" or "POSIX"
// gives none.
std::optional<std::string> preferredLanguage() {
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* set = std::getenv(name);
    if (set != nullptr && *set != '\0') {
      value = set;
      break;
    }
  }
  value = value.substr(0, value.find(':'));
  value = value.substr(0, value.find('.'));
  value = value.substr(0, value.find('@'));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::replace(value.begin(), value.end(), '_', '-');
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

}  // namespace

MSREAppInfo MSRECurrentAppInfo() {
  return MSREAppInfo{preferredLanguage(), platform::files::bundleIdentifier(), DUUAppEnvironmentUtil::isFromAppStore()};
}

std::shared_ptr<MSREExperimentRequestBuilder> MSREExperimentRequestBuilder::sharedInstance() {
  // Made once on first use; the heap pointer is never freed, so it outlives static destruction.
  static auto* builder = new std::shared_ptr<MSREExperimentRequestBuilder>(std::make_shared<MSREExperimentRequestBuilder>());
  return *builder;
}

MSREExperimentRequestBuilder::MSREExperimentRequestBuilder(AppInfoProvider appInfo) : appInfo_(std::move(appInfo)) {}

void MSREExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<MSRESDKProperty>& property) {
  if (!property) {
    MSREMonitor::shared().logWithLevel(2, 880000, "Cannot add an empty SDK property.");
    return;
  }
  std::lock_guard lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

std::shared_ptr<MSRPBAppProperty> MSREExperimentRequestBuilder::appPropertyProto() const {
  // An empty provider yields a default info: no language, an empty bundle identifier and
  // fromAppStore false.
  const MSREAppInfo info = appInfo_ ? appInfo_() : MSREAppInfo{};
  auto message = MSRPBAppProperty::initWithMessageInfo();
  NANOMessageSetString(*message, 0, std::string(kPlatformName));
  // The language field is written only when it is non-empty; the other fields are always set.
  if (info.language && !info.language->empty()) NANOMessageSetString(*message, 3, info.language);
  NANOMessageSetString(*message, 4, info.bundleIdentifier);
  NANOMessageSetBool(*message, 5, info.fromAppStore);
  NANOMessageSetInt64(*message, 6, kMSREClientVersion);
  return message;
}

std::shared_ptr<MSRPBExperimentRequest> MSREExperimentRequestBuilder::request() const {
  auto message = MSRPBExperimentRequest::initWithMessageInfo();
  NANOMessageSetMessage(*message, 0, *appPropertyProto());
  std::vector<std::shared_ptr<MSRESDKProperty>> properties;
  {
    // Properties are copied out under the lock, so their protos are built without blocking
    // addSDKProperty; the map keeps them in name order.
    std::lock_guard lock(mutex_);
    for (const auto& [name, property] : clientPropertyBySDKName_) properties.push_back(property);
  }
  std::vector<std::shared_ptr<MSRPBClientProperty>> clients;
  for (const auto& property : properties) {
    if (auto client = property->proto()) clients.push_back(std::move(client));
  }
  // Properties whose proto is null are skipped, and the client array is left out entirely when
  // none remain.
  if (!clients.empty()) NANOMessageSetArray(*message, 1, clients);
  return message;
}
