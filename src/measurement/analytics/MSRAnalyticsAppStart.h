#pragma once
// The start from the app configuration: the analytics configuration and the default app's options become
// the facade's start options (origin "dz"), and the installation ID is wired into the measurement
// identity, now and on every change.
#include <memory>

class DZOOptions;
class RIZOderozuriConfiguration;

void MSRAnalyticsStartWithConfiguration(const std::shared_ptr<RIZOderozuriConfiguration>& configuration,
                                        const std::shared_ptr<DZOOptions>& options);
void MSRAnalyticsUpdateInstallationID();
void MSRAnalyticsObserveInstallationIDChanges();
