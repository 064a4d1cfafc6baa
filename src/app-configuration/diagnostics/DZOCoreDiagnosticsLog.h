#pragma once
// The core diagnostics record as the payload of a transport event. It owns the heap blocks its message
// points to: it takes them over when given a message and releases them when replaced or destroyed, so a
// message is never freed twice nor leaked.
#include <mutex>
#include <string_view>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCOREvent.h"
#include "app-configuration/diagnostics/ICoreConfigurationMessage.h"

class DZOCoreDiagnosticsLog : public VDZCOREventDataObject {
 public:
  // Takes over the message's heap blocks; the caller's structure is cleared.
  explicit DZOCoreDiagnosticsLog(logs_proto_mobilesdk_ios_ICoreConfiguration& config);
  ~DZOCoreDiagnosticsLog() override;
  DZOCoreDiagnosticsLog(const DZOCoreDiagnosticsLog&) = delete;
  DZOCoreDiagnosticsLog& operator=(const DZOCoreDiagnosticsLog&) = delete;

  // Valid while this object lives and setConfig is not called.
  const logs_proto_mobilesdk_ios_ICoreConfiguration& config() const { return config_; }
  // Releases the message held and takes over the given one's heap blocks.
  void setConfig(logs_proto_mobilesdk_ios_ICoreConfiguration& config);

  // The encoded message. A failing pass is logged (code 1005) and gives what was written before it.
  platform::Value::Data transportBytes() const override;

 private:
  mutable std::mutex mutex_;
  logs_proto_mobilesdk_ios_ICoreConfiguration config_{};
};

// Setting the message's bytes fields and its installed-services list: copies into a new heap block,
// releasing the one the field held. Memory too short to copy leaves the field absent.
void DZOCoreConfigurationSetBytes(pb_bytes_block*& field, std::string_view bytes);
void DZOCoreConfigurationSetServices(logs_proto_mobilesdk_ios_ICoreConfiguration& config, const uint32_t* numbers,
                                     uint32_t count);
