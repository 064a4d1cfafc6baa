/*
 * Starts measurement from the app configuration and keeps the measurement identity's installation
 * ID current. The default app's options become the start options, and the facade starts with
 * origin "dz". The installation ID is then fetched once, and an observer fetches it again after
 * every change notification.
 */
#include "measurement/analytics/MSRAnalyticsAppStart.h"

#include <mutex>

#include "app-configuration/DZOOptions.h"
#include "app-configuration/RIZOderozuriConfiguration.h"
#include "installations/DZOInstallations.h"
#include "installations/DZOInstallationsIDController.h"
#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAnalyticsState.h"
#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRIdentity.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

using platform::Value;

constexpr const char* kLogTag = "[DazozovaAnalytics]";

void warnInstallationIDFailure(const std::optional<platform::Error>& error) {
  MSRAnalyticsMonitor().logWithLevel(4, 25038, "Failed to get Installation ID.",
                                     error ? MSRMonitorContext(*error) : MSRMonitorContext(nullptr));
}

}  // namespace

void MSRAnalyticsStartWithConfiguration(const std::shared_ptr<RIZOderozuriConfiguration>& configuration,
                                        const std::shared_ptr<DZOOptions>& options) {
  Value::Dict startOptions;
  if (options) {
    startOptions.emplace(kMSRStartOptionCollectionDeactivated, Value(options->isAnalyticsCollectionDeactivated()));
    startOptions.emplace(kMSRStartOptionCollectionEnabled, Value(options->isAnalyticsCollectionEnabled()));
  }
  startOptions.emplace(kMSRStartOptionLogTag, Value(kLogTag));
  // With no options the app ID is empty and the start options hold only the log tag.
  const std::string appID = options ? options->duzevaAppID().value_or("") : "";
  MSRAnalytics::startWithAppID(appID, "dz", startOptions, configuration);
  // The installation ID is wired only after the facade's start call returns.
  MSRAnalyticsUpdateInstallationID();
  MSRAnalyticsObserveInstallationIDChanges();
}

void MSRAnalyticsUpdateInstallationID() {
  std::shared_ptr<DZOInstallations> installations;
  try {
    installations = DZOInstallations::installations();
  } catch (const std::exception&) {
    // Without a default app there is no installation to ask; the identity keeps what it has.
  }
  // Either the lookup threw or it returned null; both cases are reported with no error context.
  if (!installations) {
    warnInstallationIDFailure(std::nullopt);
    return;
  }
  installations->installationIDWithCompletion(
      [](std::optional<std::string> identifier, std::optional<platform::Error> error) {
        // A missing ID with no error is not reported, yet it still reaches the identity below.
        if (!identifier && error) warnInstallationIDFailure(error);
        MSRIdentity::sharedInstance()->setDazozovaInstallationID(std::move(identifier));
      });
}

void MSRAnalyticsObserveInstallationIDChanges() {
  static std::mutex lock;
  static platform::notifications::ObserverToken token;
  auto& center = platform::notifications::NotificationCenter::defaultCenter();
  std::lock_guard guard(lock);
  // Removing the earlier observer under the lock means repeated calls leave one observer, not one
  // per call.
  if (token) center.removeObserver(token);
  token = center.addObserver(std::string(kDZOInstallationIDDidChangeNotification), nullptr,
                             [](const platform::notifications::Notification&) { MSRAnalyticsUpdateInstallationID(); });
}
