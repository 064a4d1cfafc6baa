/*
 * Owns one core diagnostics message. takeOver copies the structure, pointers included, and zeroes
 * the source, so only one holder owns the heap blocks. The log frees them with pb_free_message
 * when it is destroyed or when setConfig replaces the message. transportBytes encodes under the
 * mutex in two passes: it first sizes the output, then writes into a buffer of that size. The
 * setter helpers free a field's old block before making the new one.
 */
#include "app-configuration/diagnostics/DZOCoreDiagnosticsLog.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"

namespace {

logs_proto_mobilesdk_ios_ICoreConfiguration takeOver(logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  logs_proto_mobilesdk_ios_ICoreConfiguration taken = config;
  // Zeroing the source means a later pb_free_message on it frees nothing.
  config = logs_proto_mobilesdk_ios_ICoreConfiguration{};
  return taken;
}

}  // namespace

DZOCoreDiagnosticsLog::DZOCoreDiagnosticsLog(logs_proto_mobilesdk_ios_ICoreConfiguration& config)
    : config_(takeOver(config)) {}

DZOCoreDiagnosticsLog::~DZOCoreDiagnosticsLog() {
  pb_free_message(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
}

void DZOCoreDiagnosticsLog::setConfig(logs_proto_mobilesdk_ios_ICoreConfiguration& config) {
  logs_proto_mobilesdk_ios_ICoreConfiguration incoming = takeOver(config);
  std::lock_guard lock(mutex_);
  // The old blocks are freed under the lock, so transportBytes never encodes freed memory.
  pb_free_message(logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_);
  config_ = incoming;
}

platform::Value::Data DZOCoreDiagnosticsLog::transportBytes() const {
  std::lock_guard lock(mutex_);
  // This stream has no buffer, so only its bytes_written count is used, to size the buffer.
  pb_output_stream counter{};
  if (!pb_encode_message(&counter, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    VDZCORConsoleLog(kVDZCORMCProtobufEncodingError, kVDZCORLoggingLevelErrors,
                     "Error in wirepb encoding for size: %s", pb_error_text(&counter));
  }
  platform::Value::Data bytes(counter.bytes_written);
  pb_output_stream writer = pb_output_stream_for_buffer(bytes.data(), bytes.size());
  if (!pb_encode_message(&writer, logs_proto_mobilesdk_ios_ICoreConfiguration_fields, &config_)) {
    VDZCORConsoleLog(kVDZCORMCProtobufEncodingError, kVDZCORLoggingLevelErrors,
                     "Error in wirepb encoding for bytes: %s", pb_error_text(&writer));
  }
  // Trimming to what was written makes a failed second pass return only its prefix.
  bytes.resize(writer.bytes_written);
  return bytes;
}

void DZOCoreConfigurationSetBytes(pb_bytes_block*& field, std::string_view bytes) {
  // free accepts null, so a field that was absent is fine here.
  std::free(field);
  field = nullptr;
  // A size beyond uint32 range leaves the field absent.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return;
  field = pb_bytes_block_create(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void DZOCoreConfigurationSetServices(logs_proto_mobilesdk_ios_ICoreConfiguration& config, const uint32_t* numbers,
                                     uint32_t count) {
  std::free(config.sdk_service_installed);
  config.sdk_service_installed = nullptr;
  config.sdk_service_installed_count = 0;
  // A count of zero, or a failed malloc, leaves the list absent, with a count of 0.
  if (count == 0) return;
  auto* array = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count));
  if (!array) return;
  std::memcpy(array, numbers, sizeof(uint32_t) * count);
  config.sdk_service_installed = array;
  config.sdk_service_installed_count = count;
}
