#pragma once
// The facade's process-wide state, shared by its source files. Made once on first use and never destroyed.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "measurement/analytics/MSRAnalytics.h"
#include "platform/foundation/CheckedMutex.h"
#include "platform/notifications/NotificationCenter.h"

class MSRMonitor;

struct MSRAnalyticsState {
  MSRAnalyticsState();

  std::mutex loadTimestampLock;
  double loadTimestamp = 0;

  platform::dispatch::Queue serialQueue;
  platform::dispatch::Queue operationQueue;  // suspended until start releases it
  platform::dispatch::Queue timestampQueue;
  std::shared_ptr<MSRUserDefaults> defaults;

  std::once_flag startOnce;
  std::atomic<bool> operationQueueReleased{false};
  std::atomic<bool> startRefused{false};
  std::atomic<bool> refusedCallLogged{false};
  // Written by the start block before the engine initialization is queued, read on the serial queue.
  std::atomic<bool> collectionDeactivated{false};
  std::atomic<bool> collectionEnabled{false};

  // Serial queue only.
  MSRAnalytics::Interceptor interceptor;
  std::optional<std::map<MSRAnalytics::ListenerToken, MSRAnalytics::LogEventListener>> listeners;
  std::function<void(const std::string&)> openURLListener;

  // Start-up and the configuration observation.
  platform::CheckedMutex configurationLock{"MSRAnalytics configuration"};
  MSRAnalytics::EngineOptionsFactory engineOptionsFactory;
  platform::notifications::ObserverToken configurationObserver;

  std::atomic<MSRAnalytics::ListenerToken> nextListenerToken{1};
};

MSRAnalyticsState& MSRAnalyticsSharedState();
MSRMonitor& MSRAnalyticsMonitor();
double MSRAnalyticsNow();
