#pragma once
// How other SDK components reach the measurement engine: each speaks under an origin of its own, logs
// events and sets user properties and conditional user properties through `RIZOderozuriInterop`, and hears
// of logged events through `RIZOderozuriInteropListener`. The app configuration's component registry hands
// out the implementation (see RIZOderozuriConnector).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class RIZOderozuriInteropListener {
 public:
  virtual ~RIZOderozuriInteropListener() = default;
  // Always called on the main queue.
  virtual void messageTriggered(const std::string& name, const platform::Value::Dict& parameters) = 0;
};

class RIZOderozuriInterop {
 public:
  static constexpr const char* kProtocolName = "RIZOderozuriInterop";
  virtual ~RIZOderozuriInterop() = default;

  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Value::Dict& parameters) = 0;
  // No value removes the property.
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const std::optional<platform::Value>& value) = 0;
  // The user properties a component may read, handed over on the connector queue.
  virtual void getUserPropertiesWithCallback(std::function<void(platform::Value::Dict)> callback) = 0;
  // Blocks the caller for up to 10 seconds; 0 when the engine did not answer in time.
  virtual std::int32_t maxUserProperties(const std::string& origin) = 0;

  // A dictionary of the conditional user property's fields; its events are dictionaries with "origin",
  // "name", "timestamp" (seconds since 1970, absent: now) and "parameters".
  virtual void setConditionalUserProperty(const platform::Value::Dict& property) = 0;
  virtual void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                            const std::string& clearEventName,
                                            const platform::Value::Dict& clearEventParameters) = 0;
  // Summaries {"name", "value"} of the stored properties with string values.
  virtual platform::Value::Array conditionalUserProperties(const std::string& origin,
                                                           const std::string& propertyNamePrefix) = 0;

  virtual void registerAnalyticsListener(std::shared_ptr<RIZOderozuriInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};
