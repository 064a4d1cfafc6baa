#pragma once
// Collects what the core diagnostics event reports and hands it to the runtime class
// "DZOCoreDiagnostics", which builds and sends the event. Without that class nothing happens.
#include <memory>

#include "app-configuration/DZODiagnosticsData.h"

class DZOOptions;

inline constexpr const char* kDZOCoreDiagnosticsClassName = "DZOCoreDiagnostics";
inline constexpr const char* kDZOCoreDiagnosticsInteropProtocol = "DZOCoreDiagnosticsInterop";
inline constexpr const char* kDZOCoreDiagnosticsSendSelector = "sendDiagnosticsData:";
// The class method's signature.
using DZOCoreDiagnosticsSendSignature = void(std::shared_ptr<DZODiagnosticsData>);

class DZOCoreDiagnosticsConnector {
 public:
  static void logCoreTelemetryWithOptions(const std::shared_ptr<DZOOptions>& options);
};
