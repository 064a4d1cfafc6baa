// The crash reporter's link to the measurement engine: its events become breadcrumbs in the current
// run's log, and every crash report handed over produces one app-exception event.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// What the crash reporter needs of the measurement engine: the operations it uses of the engine's interop
// object, which the component registry offers under this protocol name.
class DZRAnalyticsInterop {
 public:
  static constexpr const char* kProtocolName = "RIZOderozuriInterop";
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void messageTriggered(const std::string& name, const platform::Value::Dict& parameters) = 0;
  };
  virtual ~DZRAnalyticsInterop() = default;
  virtual void registerAnalyticsListener(std::shared_ptr<Listener> listener, const std::string& origin) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Value::Dict& parameters) = 0;
};

class DZRAnalyticsManager : public DZRAnalyticsInterop::Listener,
                            public std::enable_shared_from_this<DZRAnalyticsManager> {
 public:
  explicit DZRAnalyticsManager(std::shared_ptr<DZRAnalyticsInterop> analytics) : analytics_(std::move(analytics)) {}

  void registerAnalyticsListener();
  bool registeredAnalyticsEventListener() const { return registered_; }
  void messageTriggered(const std::string& name, const platform::Value::Dict& parameters) override;

  // The breadcrumb line for an event, or none when the event cannot become JSON.
  static std::optional<std::string> breadcrumbForEvent(const std::string& name, const platform::Value::Dict& parameters);
  // crashTime: seconds since 1970.
  static void logCrashWithTimeStamp(double crashTime, const std::shared_ptr<DZRAnalyticsInterop>& analytics);

 private:
  std::shared_ptr<DZRAnalyticsInterop> analytics_;
  bool registered_ = false;
};
