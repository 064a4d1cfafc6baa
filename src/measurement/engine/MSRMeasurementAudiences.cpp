/*
 * Builds the audience evaluator's environment for the engine. Its limits object forwards each of
 * the four audience limits to whatever MSRRemoteConfigSettings the supplied function returns at
 * the moment of the call. The three public-to-internal name tables are taken by address from the
 * event tables, and the monitor log is moved in. Because the limits call the function on every
 * read, the function and the settings it returns must stay valid for as long as the environment is
 * used.
 */
#include "measurement/engine/MSRMeasurementAudiences.h"

#include "measurement/core/MSRNumericUtil.h"
#include "measurement/core/MSRRemoteConfigSettings.h"
#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRUserAttribute.h"

namespace {

// Read anew at each use, so a newly applied configuration counts at once.
class SettingsLimits final : public MSRAudienceRemoteConfig {
 public:
  explicit SettingsLimits(std::function<MSRRemoteConfigSettings&()> settings) : settings_(std::move(settings)) {}
  std::int64_t maxAudienceCount() const override { return settings_().maxAudienceCount(); }
  std::int64_t maxFiltersPerAudience() const override { return settings_().maxFiltersPerAudience(); }
  std::int64_t maxParametersPerFilter() const override { return settings_().maxParametersPerFilter(); }
  std::int64_t maxFilterResultCount() const override { return settings_().maxFilterResultCount(); }

 private:
  std::function<MSRRemoteConfigSettings&()> settings_;
};

}  // namespace

MSRAudienceEnvironment MSRMakeAudienceEnvironment(std::function<MSRRemoteConfigSettings&()> settings,
                                                  MSRMonitorLog log) {
  MSRAudienceEnvironment environment;
  environment.remoteConfig = std::make_shared<SettingsLimits>(std::move(settings));
  // Only pointers to these returned tables are stored, so the environment relies on them staying
  // valid while it is in use.
  environment.publicToInternalEventNames = &MSRPublicToInternalEventNames();
  environment.publicToInternalParameterNames = &MSRPublicToInternalParameterNames();
  environment.publicToInternalUserPropertyNames = &MSRPublicToInternalUserPropertyNames();
  environment.log = std::move(log);
  return environment;
}
