#pragma once
// The implementation of the interop protocol that the component registry hands to other SDK components.
// It checks what a component may log, set and read (DZOConnectorUtils), forwards the rest to the analytics
// facade, forwards conditional user properties to their controller, and passes logged events on to the
// listeners registered under the allowed origins.
//
// It also serves as the crash reporter's view of the engine (DZRAnalyticsInterop), which asks for the same
// protocol name and speaks the same operations.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash-reporter/startup/DZRAnalyticsManager.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/conditional-properties/MSRConditionalUserProperty.h"
#include "measurement/connector/RIZOderozuriInterop.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/runtime/Object.h"

class MSRConditionalUserPropertyController;

inline constexpr const char* kRIZOderozuriConnectorQueueLabel = "com.duzeva.analytics_connector.queue";
inline constexpr const char* kRIZOderozuriConnectorLibraryName = "dzo-analytics";

// The calls the connector makes of the analytics facade; `analytics()` answers the real ones.
struct RIZOderozuriConnectorFacade {
  std::function<void(const std::string& origin, const std::string& name, const MSRParameterInput& parameters)>
      logInternalEventWithOrigin;
  std::function<void(const std::optional<platform::Value>& value, const std::string& name, const std::string& origin)>
      setInternalUserProperty;
  std::function<void(bool includeInternal, platform::dispatch::Queue queue,
                     std::function<void(platform::Value::Dict)> callback)>
      userPropertiesIncludingInternal;
  std::function<void(const std::string& origin, platform::dispatch::Queue queue,
                     std::function<void(std::int32_t)> callback)>
      maxUserPropertiesForOrigin;
  std::function<std::optional<MSRAnalytics::ListenerToken>(MSRAnalytics::LogEventListener listener)>
      addLogEventListener;
  std::function<void(std::optional<MSRAnalytics::ListenerToken> token)> removeLogEventListener;

  static RIZOderozuriConnectorFacade analytics();
};

class RIZOderozuriConnector : public platform::runtime::Object,
                              public RIZOderozuriInterop,
                              public DZRAnalyticsInterop {
 public:
  // How long maxUserProperties waits for the engine.
  static constexpr double kMaxUserPropertiesTimeout = 10;

  // controller: nullptr for the process-wide conditional-user-property controller.
  explicit RIZOderozuriConnector(RIZOderozuriConnectorFacade facade = RIZOderozuriConnectorFacade::analytics(),
                                 std::shared_ptr<MSRConditionalUserPropertyController> controller = nullptr);

  // The process-wide serial queue of the connector's callbacks and of the preparation of listener messages.
  static const platform::dispatch::Queue& connectorQueue();

  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Value::Dict& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const std::optional<platform::Value>& value) override;
  void getUserPropertiesWithCallback(std::function<void(platform::Value::Dict)> callback) override;
  std::int32_t maxUserProperties(const std::string& origin) override;
  void setConditionalUserProperty(const platform::Value::Dict& property) override;
  void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                    const std::string& clearEventName,
                                    const platform::Value::Dict& clearEventParameters) override;
  platform::Value::Array conditionalUserProperties(const std::string& origin,
                                                   const std::string& propertyNamePrefix) override;
  void registerAnalyticsListener(std::shared_ptr<RIZOderozuriInteropListener> listener,
                                 const std::string& origin) override;
  void registerAnalyticsListener(std::shared_ptr<DZRAnalyticsInterop::Listener> listener,
                                 const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // Numbers and strings as they are; array values are left out.
  static platform::Value::Dict simplifiedParametersFromEventParameters(const MSRParameters& parameters);
  // An event of a conditional user property from its dictionary; none when the entry is not a dictionary.
  static std::optional<MSRConditionalUserPropertyEvent> eventFromDictionary(const platform::Value& dictionary);
  static MSRConditionalUserPropertyEvent eventWithOrigin(const std::string& origin, const std::string& name,
                                                         const platform::Value::Dict& parameters);

 private:
  using Listeners = std::map<std::string, std::shared_ptr<RIZOderozuriInteropListener>, std::less<>>;

  MSRConditionalUserPropertyController& controller() const;
  // On the facade's serial queue, for every logged event.
  void eventLogged(const MSREvent& event);
  // On the main queue.
  void deliver(const std::string& origin, const std::string& name, const platform::Value::Dict& parameters);

  RIZOderozuriConnectorFacade facade_;
  std::shared_ptr<MSRConditionalUserPropertyController> controller_;
  // Registration runs on the callers' threads and lookups on the facade's and the main queue.
  mutable std::mutex mutex_;
  std::optional<MSRAnalytics::ListenerToken> logEventListener_;
  std::optional<Listeners> listeners_;
};

// Offers the connector to every app's component container under "dzo-analytics".
void RIZOderozuriConnectorRegisterLibrary();
