/*
 * Gathers the core configuration facts into a diagnostics data bag and passes it to a class method
 * of a runtime class found by name. Nothing is sent unless that class is linked into the process.
 * The class is found and checked once per process. Each call then builds a fresh bag from the
 * given options, the shared user agent and the library version, and hands it over in a single
 * send.
 */
#include "app-configuration/DZOCoreDiagnosticsConnector.h"

#include "app-configuration/DZOApp.h"
#include "app-configuration/DZOOptions.h"
#include "platform/foundation/Exceptions.h"
#include "platform/runtime/Runtime.h"

namespace {

// Looked up once per process; a class of that name that cannot take the data is a programming error.
platform::runtime::Class* diagnosticsClass() {
  // The lambda runs only on the first call, under the thread-safe rules for function-local
  // statics. A missing class is cached as null too, so later calls never look it up again.
  static platform::runtime::Class* const cls = [] {
    platform::runtime::Class* found = platform::runtime::lookUpClass(kDZOCoreDiagnosticsClassName);
    if (found) {
      PLATFORM_PRECONDITION(found->conformsTo(kDZOCoreDiagnosticsInteropProtocol),
                            "If DZOCoreDiagnostics is implemented, it must conform to the interop protocol.");
      PLATFORM_PRECONDITION(found->classMethod(kDZOCoreDiagnosticsSendSelector) != nullptr,
                            "If DZOCoreDiagnostics is implemented, it must implement +sendDiagnosticsData.");
    }
    return found;
  }();
  return cls;
}

}  // namespace

void DZOCoreDiagnosticsConnector::logCoreTelemetryWithOptions(const std::shared_ptr<DZOOptions>& options) {
  platform::runtime::Class* cls = diagnosticsClass();
  // A null options object or an absent class makes the call do nothing, before any data is built.
  if (!cls || !options) return;
  auto data = std::make_shared<DZODiagnosticsData>();
  data->insertValue(true, kDZOCDIsDataCollectionDefaultEnabledKey);
  data->insertValue(DZOApp::dazozovaUserAgent(), kDZOCDDazozovaUserAgentKey);
  data->insertValue(1, kDZOCDConfigurationTypeKey);
  if (auto appID = options->duzevaAppID()) data->insertValue(*appID, kDZOCDDuzevaAppIDKey);
  if (auto bundleID = options->bundleID()) data->insertValue(*bundleID, kDZOCDBundleID);
  data->insertValue(options->usingOptionsFromDefaultPlist(), kDZOCDUsingOptionsFromDefaultPlistKey);
  data->insertValue(DZOOptions::libraryVersionID(), kDZOCDLibraryVersionIDKey);
  platform::runtime::send<DZOCoreDiagnosticsSendSignature>(*cls, kDZOCoreDiagnosticsSendSelector, data);
}
