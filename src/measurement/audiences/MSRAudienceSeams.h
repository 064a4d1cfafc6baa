#pragma once
// What the audiences take from the measurement core, which owns these things: the remote-configuration
// limits of audience definitions and the maps from public to internal names. The core hands in its own
// objects; until then these stand-ins answer the configuration's defaults and the maps the caller gives.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "measurement/storage/MSRMonitorLog.h"

// Stands in for the audience accessors of MSRRemoteConfig, read anew each time a limit is needed.
class MSRAudienceRemoteConfig {
 public:
  virtual ~MSRAudienceRemoteConfig() = default;
  // "measurement.audience.max_count"
  virtual std::int64_t maxAudienceCount() const { return 50; }
  // "measurement.audience.filter_max_count_per_audience"
  virtual std::int64_t maxFiltersPerAudience() const { return 10; }
  // "measurement.audience.parameter_max_count_filter"
  virtual std::int64_t maxParametersPerFilter() const { return 25; }
  // "measurement.audience.filter_result_max_count"
  virtual std::int64_t maxFilterResultCount() const { return 200; }
};

using MSRAudienceNameMap = std::map<std::string, std::string, std::less<>>;

// Everything an MSRAudience needs besides its database.
struct MSRAudienceEnvironment {
  std::shared_ptr<const MSRAudienceRemoteConfig> remoteConfig = std::make_shared<MSRAudienceRemoteConfig>();
  // Stand in for MSRPublicToInternalEventNames, MSRPublicToInternalParameterNames and
  // MSRPublicToInternalUserPropertyNames: public name -> internal name.
  MSRAudienceNameMap publicToInternalEventNames;
  MSRAudienceNameMap publicToInternalParameterNames;
  MSRAudienceNameMap publicToInternalUserPropertyNames;
  // The diagnostics monitor; without one, lines go to the default sink.
  MSRMonitorLog log;
};
