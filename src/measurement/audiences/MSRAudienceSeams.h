#pragma once
// What the audiences take from the measurement core, which owns these things: the remote-configuration
// limits of audience definitions, the maps from public to internal names and the monitor. The engine hands
// in its own; without them the limits are the configuration's defaults and no name is mapped.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "measurement/storage/MSRMonitorLog.h"

// The audience accessors of the remote configuration, read anew each time a limit is needed; this base
// answers the defaults.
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
  // The core's maps of public name -> internal name (events, event parameters, user properties), which
  // live as long as the process; null maps nothing.
  const MSRAudienceNameMap* publicToInternalEventNames = nullptr;
  const MSRAudienceNameMap* publicToInternalParameterNames = nullptr;
  const MSRAudienceNameMap* publicToInternalUserPropertyNames = nullptr;
  // The diagnostics monitor; without one, lines go to the default sink.
  MSRMonitorLog log;
};
