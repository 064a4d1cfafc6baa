// Each component library adds its registration here (and links into registered_components), in the
// order their class-load hooks would have run.
#include "components/RegisterAllComponents.h"

#include <mutex>

#include "app-configuration/DZOApp.h"
#include "app-configuration/ZEDAzorororuduvi.h"
#include "app-configuration/diagnostics/DZOCoreDiagnostics.h"
#include "app-configuration/heartbeats/DZOHeartbeatLogger.h"
#include "crash-reporter/startup/DZODazuvazorir.h"
#include "installations/DZOInstallations.h"
#include "measurement/analytics/MSRAnalyticsClasses.h"
#include "measurement/connector/RIZOderozuriConnector.h"
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORRegisterComponents.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXUploader.h"
#include "platform/runtime/Runtime.h"

namespace {

// The event transport's storage for targets 999 to 1003 and its metrics controller, entered into the
// transport's registrar, and its lifecycle observers.
void registerEventTransport() { VDZCORRegisterTransportComponents(); }

// The batch uploader serves targets 1000 to 1003 of the transport, whose console log takes over the
// upload messages' lines.
void registerEventTransportUploader() { VDZLGXRegisterUploader(); }

// The core's classes that other components probe for by name.
void registerAppConfiguration() {
  platform::runtime::ClassDefinition sdkConfiguration;
  sdkConfiguration.name = kZEDAzorororuduviClassName;
  platform::runtime::registerClass(std::move(sdkConfiguration));
}

// The sender of the core diagnostics record, which the app object looks up by name.
void registerCoreDiagnostics() { DZOCoreDiagnosticsRegisterClass(); }

// Every app records its heartbeats, for the SDK user agent of the moment, in the heartbeat store.
void registerHeartbeats() {
  DZOApp::setHeartbeatLoggerFactory([](const std::string& appID) -> std::shared_ptr<DZOHeartbeatLogging> {
    return std::make_shared<DZOHeartbeatLogger>(appID, [] { return DZOApp::dazozovaUserAgent(); });
  });
}

// The installation identity offers one installations instance per app as the registrant "dzo-install".
void registerInstallations() { DZOInstallationsRegisterLibrary(); }

// The crash reporter is made eagerly with the default app, which installs the crash capture.
void registerCrashReporter() { DZODazuvazorirRegisterLibrary(); }

// The measurement engine's entry: the app configuration starts it by the name "RIZOderozuri", and the
// public logging entry hands events to the facade "MSRAnalytics".
void registerAnalytics() { MSRAnalyticsRegisterClasses(); }

// The measurement engine's interop object, through which other components log events and hear of logged
// ones (the crash reporter's app-exception events and breadcrumbs); it adds "dzo-analytics" to the user
// agent.
void registerAnalyticsConnector() { RIZOderozuriConnectorRegisterLibrary(); }

}  // namespace

void registerAllComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerEventTransport();
    registerEventTransportUploader();
    registerAppConfiguration();
    registerCoreDiagnostics();
    registerHeartbeats();
    registerInstallations();
    registerCrashReporter();
    registerAnalytics();
    registerAnalyticsConnector();
  });
}
