#pragma once
// Builds the experiments fetch request afresh each time: the application's properties and one client
// property per registered SDK. SDKs may be added from any thread while a request is built.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/experiments/MSRESDKProperty.h"
#include "measurement/messages/MSRPBMessages.h"

// The experiments client's version as the request carries it.
inline constexpr std::int64_t kMSREClientVersion = 10000;

// What the request says about the application.
struct MSREAppInfo {
  std::optional<std::string> language;  // first preferred language, lower-cased
  std::string bundleIdentifier;
  bool fromAppStore = false;
};

// The running application's: language from LANGUAGE, LC_ALL, LC_MESSAGES or LANG ("de_AT.UTF-8" -> "de-at").
MSREAppInfo MSRECurrentAppInfo();

class MSREExperimentRequestBuilder {
 public:
  using AppInfoProvider = std::function<MSREAppInfo()>;

  static std::shared_ptr<MSREExperimentRequestBuilder> sharedInstance();
  explicit MSREExperimentRequestBuilder(AppInfoProvider appInfo = MSRECurrentAppInfo);

  // None is refused (logged); a property replaces an earlier one of the same name.
  void addSDKProperty(const std::shared_ptr<MSRESDKProperty>& property);
  std::shared_ptr<MSRPBAppProperty> appPropertyProto() const;
  std::shared_ptr<MSRPBExperimentRequest> request() const;

 private:
  AppInfoProvider appInfo_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MSRESDKProperty>> clientPropertyBySDKName_;
};
