#include "measurement/analytics/MSRAnalyticsClasses.h"

#include <mutex>

#include "app-configuration/DZOApp.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsAppStart.h"
#include "measurement/core/RIZOderozuri.h"
#include "platform/runtime/Runtime.h"

namespace {

using platform::runtime::Object;

void registerFacadeClass() {
  platform::runtime::ClassDefinition facade;
  facade.name = kMSRAnalyticsClassName;
  facade.classMethods = {
      {kMSRAnalyticsLogEventSelector,
       platform::runtime::implementation([](Object&, const std::string& origin, const std::string& name,
                                            const std::optional<platform::Value::Dict>& parameters) {
         MSRAnalytics::logEventWithOrigin(origin, name,
                                          parameters ? MSRParameterInputFromDict(*parameters) : MSRParameterInput{});
       })}};
  platform::runtime::registerClass(std::move(facade));
}

void registerEntryClass() {
  platform::runtime::ClassDefinition entry;
  entry.name = kDZOAnalyticsEntryClassName;
  entry.classMethods = {
      {kDZOAnalyticsStartSelector,
       platform::runtime::implementation([](Object&, const std::shared_ptr<RIZOderozuriConfiguration>& configuration,
                                            const std::shared_ptr<DZOOptions>& options) {
         MSRAnalyticsStartWithConfiguration(configuration, options);
       })}};
  platform::runtime::registerClass(std::move(entry));
}

}  // namespace

void MSRAnalyticsRegisterClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFacadeClass();
    registerEntryClass();
  });
}
