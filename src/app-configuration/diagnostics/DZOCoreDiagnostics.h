#pragma once
// Builds the core diagnostics record from a DZODiagnosticsData bag and sends it as a telemetry event
// (mapping ID "137", target 1001). The first event of each calendar day (local time) carries the
// heartbeat mark sdk_name = 1; the day of the last mark is kept in the heartbeat date file
// "DAZOZOVA_DIAGNOSTICS_HEARTBEAT_DATE".
//
// The app object reaches this class by name through the object runtime: DZOCoreDiagnosticsRegisterClass()
// enters it as "DZOCoreDiagnostics" with the class method "sendDiagnosticsData:".
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORTransport.h"
#include "app-configuration/DZODiagnosticsData.h"
#include "app-configuration/diagnostics/DZOCoreDiagnosticsLog.h"
#include "platform-utilities/DUUHeartbeatDateStorage.h"
#include "platform/dispatch/Dispatch.h"

inline constexpr const char* kDZOCoreDiagnosticsMappingID = "137";
inline constexpr std::int64_t kDZOCoreDiagnosticsTarget = 1001;
inline constexpr const char* kDZOCoreDiagnosticsHeartbeatDateFileName = "DAZOZOVA_DIAGNOSTICS_HEARTBEAT_DATE";
inline constexpr const char* kDZOCoreDiagnosticsHeartbeatTag = "DZOCoreDiagnostics";
inline constexpr const char* kDZOCoreDiagnosticsQueueLabel = "com.duzeva.DZOCoreDiagnostics";

// Product names and their service numbers; a name not in the table gives 0.
const std::map<std::string, uint32_t>& DZOCoreDiagnosticsServiceNumbers();

class DZOCoreDiagnostics : public std::enable_shared_from_this<DZOCoreDiagnostics> {
 public:
  // Made once, on the shared transport and date file. The day of an event is read from the platform clock.
  static std::shared_ptr<DZOCoreDiagnostics> sharedInstance();

  DZOCoreDiagnostics(std::shared_ptr<VDZCORTransport> transport,
                     std::shared_ptr<DUUHeartbeatDateStorage> heartbeatDateStorage);

  // Builds and sends the record on the diagnostics queue; nothing when the bag says data collection is off.
  void sendDiagnosticsData(std::shared_ptr<DZODiagnosticsData> data);

  // The message for the bag's entries, without the heartbeat mark; empty when collection is off.
  static std::optional<logs_proto_mobilesdk_ios_ICoreConfiguration> configurationForObjects(
      const platform::Value::Dict& objects);

 private:
  void buildAndSend(const std::shared_ptr<DZODiagnosticsData>& data);
  void markFirstEventOfDay(logs_proto_mobilesdk_ios_ICoreConfiguration& config);

  platform::dispatch::Queue diagnosticsQueue_;
  std::shared_ptr<VDZCORTransport> transport_;
  std::shared_ptr<DUUHeartbeatDateStorage> heartbeatDateStorage_;
};

// Enters "DZOCoreDiagnostics" into the object runtime, once per process.
void DZOCoreDiagnosticsRegisterClass();
