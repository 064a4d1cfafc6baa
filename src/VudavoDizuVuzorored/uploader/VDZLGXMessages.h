// The messages the batch uploader posts and reads, as plain structures with their wire-coder tables.
//
// Structures built for encoding point at heap blocks (allocated bytes, allocated arrays); release them with
// pb_free_message and the message's table. Enumerations are stored as unsigned 32-bit values where the
// services read them unsigned.
#pragma once

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"

#include <cstdint>

namespace vdzlgx_table {
// Field kinds used by the tables below. The signed, unsigned and sint varint kinds match the
// fields' declared number kinds. The allocated kinds mark heap blocks and arrays that
// pb_free_message releases through the same table.
inline constexpr uint8_t optional_int = pb_type::optional | pb_type::varint;
inline constexpr uint8_t optional_uint = pb_type::optional | pb_type::uvarint;
inline constexpr uint8_t optional_sint = pb_type::optional | pb_type::svarint;
inline constexpr uint8_t optional_message = pb_type::optional | pb_type::submessage;
inline constexpr uint8_t optional_heap_bytes = pb_type::allocated | pb_type::optional | pb_type::bytes;
inline constexpr uint8_t repeated_heap_message = pb_type::allocated | pb_type::repeated | pb_type::submessage;
// The default value handed to the network_type field's table entry.
inline constexpr int32_t unknown_network_type = -1;
} // namespace vdzlgx_table

// ---- Request --------------------------------------------------------------------------------------------

struct VDZLGXNetworkInfo {
  // Each has_ flag controls whether the value beside it is encoded, or was present when decoded.
  bool has_network_type;
  int32_t network_type; // -1 when not given
  bool has_mobile_subtype;
  uint32_t mobile_subtype;
};
// Only network_type's table entry is given &unknown_network_type as its default.
inline constexpr auto VDZLGXNetworkInfo_fields = pb_table<VDZLGXNetworkInfo>({
    PB_FIELD_WITH(VDZLGXNetworkInfo, network_type, has_network_type, 1, vdzlgx_table::optional_int,
                  &vdzlgx_table::unknown_network_type),
    PB_FIELD_WITH(VDZLGXNetworkInfo, mobile_subtype, has_mobile_subtype, 2, vdzlgx_table::optional_uint),
});

// One transport event of a source request. Its field numbers are sparse (1, 6, 11, 15, 17, 23),
// and the table, not the member order, fixes them.
struct VDZLGXEventEntry {
  bool has_event_time_ms;
  int64_t event_time_ms;
  pb_bytes_block* source_extension; // the event's payload; always present, possibly empty
  bool has_event_code;
  // Held as 32 bits here, while the event-extras code keeps the event code as int64.
  int32_t event_code;
  bool has_timezone_offset_seconds;
  // Uses the sint kind, unlike the plain int kind of the time fields.
  int64_t timezone_offset_seconds;
  bool has_event_uptime_ms;
  int64_t event_uptime_ms;
  bool has_network_connection_info;
  // Embedded by value; it is encoded only when has_network_connection_info is set.
  VDZLGXNetworkInfo network_connection_info;
};
inline constexpr auto VDZLGXEventEntry_fields = pb_table<VDZLGXEventEntry>({
    PB_FIELD_WITH(VDZLGXEventEntry, event_time_ms, has_event_time_ms, 1, vdzlgx_table::optional_int),
    PB_FIELD(VDZLGXEventEntry, source_extension, 6, vdzlgx_table::optional_heap_bytes),
    PB_FIELD_WITH(VDZLGXEventEntry, event_code, has_event_code, 11, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXEventEntry, timezone_offset_seconds, has_timezone_offset_seconds, 15,
                  vdzlgx_table::optional_sint),
    PB_FIELD_WITH(VDZLGXEventEntry, event_uptime_ms, has_event_uptime_ms, 17, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXEventEntry, network_connection_info, has_network_connection_info, 23,
                  vdzlgx_table::optional_message, VDZLGXNetworkInfo_fields.data()),
});

// Never filled by this program; described so that the client info's table is complete.
struct VDZLGXMobileClientInfo {
  // Each member is a heap block of bytes; a null block is not encoded. Field numbers 1, 2, 9 and
  // 10 are not part of this table.
  pb_bytes_block* os_version;
  pb_bytes_block* model;
  pb_bytes_block* device;
  pb_bytes_block* os_build;
  pb_bytes_block* application_build;
  pb_bytes_block* application_bundle_id;
  pb_bytes_block* language_code;
};
inline constexpr auto VDZLGXMobileClientInfo_fields = pb_table<VDZLGXMobileClientInfo>({
    PB_FIELD(VDZLGXMobileClientInfo, os_version, 3, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, model, 4, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, device, 5, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, os_build, 6, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, application_build, 7, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, application_bundle_id, 8, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXMobileClientInfo, language_code, 11, vdzlgx_table::optional_heap_bytes),
});

// UTF-8 texts; a field without a block is not sent.
struct VDZLGXDesktopClientInfo {
  pb_bytes_block* os_major_version;      // "major.minor"
  pb_bytes_block* os_full_version;       // "major.minor.patch"
  pb_bytes_block* application_build;     // the bundle's build version
  pb_bytes_block* application_bundle_id; // the bundle identifier
};
inline constexpr auto VDZLGXDesktopClientInfo_fields = pb_table<VDZLGXDesktopClientInfo>({
    PB_FIELD(VDZLGXDesktopClientInfo, os_major_version, 1, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXDesktopClientInfo, os_full_version, 2, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXDesktopClientInfo, application_build, 3, vdzlgx_table::optional_heap_bytes),
    PB_FIELD(VDZLGXDesktopClientInfo, application_bundle_id, 7, vdzlgx_table::optional_heap_bytes),
});

// Both platform forms are embedded by value, and each has its own presence flag, so either, both
// or neither can be sent.
struct VDZLGXClientInfo {
  bool has_client_type;
  // Unsigned, following the unsigned storage of enumerations described above.
  uint32_t client_type;
  bool has_mobile_info;
  VDZLGXMobileClientInfo mobile_info;
  bool has_desktop_info;
  VDZLGXDesktopClientInfo desktop_info;
};
inline constexpr auto VDZLGXClientInfo_fields = pb_table<VDZLGXClientInfo>({
    PB_FIELD_WITH(VDZLGXClientInfo, client_type, has_client_type, 1, vdzlgx_table::optional_uint),
    PB_FIELD_WITH(VDZLGXClientInfo, mobile_info, has_mobile_info, 4, vdzlgx_table::optional_message,
                  VDZLGXMobileClientInfo_fields.data()),
    PB_FIELD_WITH(VDZLGXClientInfo, desktop_info, has_desktop_info, 13, vdzlgx_table::optional_message,
                  VDZLGXDesktopClientInfo_fields.data()),
});

// All events of one log source within a batch.
struct VDZLGXSourceRequest {
  bool has_client_info;
  VDZLGXClientInfo client_info;
  bool has_log_source;
  int32_t log_source;
  // The element count of log_event; PB_FIELD_WITH pairs the array with it, so it must match the
  // number of entries in the heap array.
  uint32_t log_event_count;
  // A heap array of log_event_count entries, released by pb_free_message along with each entry's
  // blocks.
  VDZLGXEventEntry* log_event;
  bool has_request_time_ms;
  int64_t request_time_ms;
  bool has_request_uptime;
  int64_t request_uptime;
  bool has_qos_tier; // never set by this program
  // Unsigned on this request side, while the answer's tier setting reads qos_tier as signed.
  uint32_t qos_tier;
};
inline constexpr auto VDZLGXSourceRequest_fields = pb_table<VDZLGXSourceRequest>({
    PB_FIELD_WITH(VDZLGXSourceRequest, client_info, has_client_info, 1, vdzlgx_table::optional_message,
                  VDZLGXClientInfo_fields.data()),
    PB_FIELD_WITH(VDZLGXSourceRequest, log_source, has_log_source, 2, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXSourceRequest, log_event, log_event_count, 3, vdzlgx_table::repeated_heap_message,
                  VDZLGXEventEntry_fields.data()),
    PB_FIELD_WITH(VDZLGXSourceRequest, request_time_ms, has_request_time_ms, 4, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXSourceRequest, request_uptime, has_request_uptime, 8, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXSourceRequest, qos_tier, has_qos_tier, 9, vdzlgx_table::optional_uint),
});

// The top-level request, with one source request per entry of the heap array.
struct VDZLGXBatchRequest {
  uint32_t log_request_count;
  VDZLGXSourceRequest* log_request;
};
inline constexpr auto VDZLGXBatchRequest_fields = pb_table<VDZLGXBatchRequest>({
    PB_FIELD_WITH(VDZLGXBatchRequest, log_request, log_request_count, 1, vdzlgx_table::repeated_heap_message,
                  VDZLGXSourceRequest_fields.data()),
});

// ---- Answer ---------------------------------------------------------------------------------------------

struct VDZLGXTierSetting {
  // Read from the server's answer; field 1 is not part of this table.
  bool has_qos_tier;
  int32_t qos_tier;
  bool has_log_source;
  int32_t log_source;
};
inline constexpr auto VDZLGXTierSetting_fields = pb_table<VDZLGXTierSetting>({
    PB_FIELD_WITH(VDZLGXTierSetting, qos_tier, has_qos_tier, 2, vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXTierSetting, log_source, has_log_source, 3, vdzlgx_table::optional_int),
});

struct VDZLGXTierOverrides {
  // Filled by the decoder with a heap array of this many entries. The decoded message must be
  // freed with its table.
  uint32_t tier_setting_count;
  VDZLGXTierSetting* tier_setting;
  bool has_fingerprint;
  // Decoded as a plain int64 and handed on unchanged.
  int64_t fingerprint;
};
inline constexpr auto VDZLGXTierOverrides_fields = pb_table<VDZLGXTierOverrides>({
    PB_FIELD_WITH(VDZLGXTierOverrides, tier_setting, tier_setting_count, 1, vdzlgx_table::repeated_heap_message,
                  VDZLGXTierSetting_fields.data()),
    PB_FIELD_WITH(VDZLGXTierOverrides, fingerprint, has_fingerprint, 2, vdzlgx_table::optional_int),
});

// The top-level answer message, with fields 1 and 3 described here.
struct VDZLGXServerAnswer {
  bool has_next_request_wait_millis;
  int64_t next_request_wait_millis;
  bool has_qos_tier_overrides;
  VDZLGXTierOverrides qos_tier_overrides;
};
inline constexpr auto VDZLGXServerAnswer_fields = pb_table<VDZLGXServerAnswer>({
    PB_FIELD_WITH(VDZLGXServerAnswer, next_request_wait_millis, has_next_request_wait_millis, 1,
                  vdzlgx_table::optional_int),
    PB_FIELD_WITH(VDZLGXServerAnswer, qos_tier_overrides, has_qos_tier_overrides, 3, vdzlgx_table::optional_message,
                  VDZLGXTierOverrides_fields.data()),
});

// ---- Metrics report -------------------------------------------------------------------------------------
// No presence flags: numbers are sent when not zero, messages when not empty, bytes when they have a block.

struct VDZLGXTimeWindow {
  // Milliseconds since 1970, cut to whole seconds when built.
  int64_t start_ms;
  int64_t end_ms;
};
inline constexpr auto VDZLGXTimeWindow_fields = pb_table<VDZLGXTimeWindow>({
    PB_FIELD(VDZLGXTimeWindow, start_ms, 1, vdzlgx_table::optional_int),
    PB_FIELD(VDZLGXTimeWindow, end_ms, 2, vdzlgx_table::optional_int),
});

// Each entry counts the events dropped for one reason within one source.
struct VDZLGXDroppedEvents {
  int64_t events_dropped_count;
  // A wire reason from 0 to 6, as VDZLGXDropReasonOnWire maps it.
  uint32_t reason;
};
inline constexpr auto VDZLGXDroppedEvents_fields = pb_table<VDZLGXDroppedEvents>({
    PB_FIELD(VDZLGXDroppedEvents, events_dropped_count, 1, vdzlgx_table::optional_int),
    PB_FIELD(VDZLGXDroppedEvents, reason, 3, vdzlgx_table::optional_uint),
});

struct VDZLGXSourceMetrics {
  // The mapping ID as bytes; null when the ID is empty, so the field is not sent.
  pb_bytes_block* log_source;
  uint32_t log_event_dropped_count;
  // A heap array holding log_event_dropped_count entries.
  VDZLGXDroppedEvents* log_event_dropped;
};
inline constexpr auto VDZLGXSourceMetrics_fields = pb_table<VDZLGXSourceMetrics>({
    PB_FIELD(VDZLGXSourceMetrics, log_source, 1, vdzlgx_table::optional_heap_bytes),
    PB_FIELD_WITH(VDZLGXSourceMetrics, log_event_dropped, log_event_dropped_count, 2,
                  vdzlgx_table::repeated_heap_message, VDZLGXDroppedEvents_fields.data()),
});

struct VDZLGXStorageMetrics {
  int64_t current_cache_size_bytes;
  int64_t max_cache_size_bytes;
};
inline constexpr auto VDZLGXStorageMetrics_fields = pb_table<VDZLGXStorageMetrics>({
    PB_FIELD(VDZLGXStorageMetrics, current_cache_size_bytes, 1, vdzlgx_table::optional_int),
    PB_FIELD(VDZLGXStorageMetrics, max_cache_size_bytes, 2, vdzlgx_table::optional_int),
});

struct VDZLGXGlobalMetrics {
  // Embedded by value; with both sizes zero it counts as empty and is not sent.
  VDZLGXStorageMetrics storage_metrics;
};
inline constexpr auto VDZLGXGlobalMetrics_fields = pb_table<VDZLGXGlobalMetrics>({
    PB_FIELD(VDZLGXGlobalMetrics, storage_metrics, 1, vdzlgx_table::optional_message,
             VDZLGXStorageMetrics_fields.data()),
});

struct VDZLGXMetricsReport {
  // Embedded window; both ends come from VDZLGXWholeSecondsMillis.
  VDZLGXTimeWindow window;
  uint32_t log_source_metrics_count;
  VDZLGXSourceMetrics* log_source_metrics;
  VDZLGXGlobalMetrics global_metrics;
  // Null when the bundle identifier is empty.
  pb_bytes_block* app_namespace; // the bundle identifier
};
inline constexpr auto VDZLGXMetricsReport_fields = pb_table<VDZLGXMetricsReport>({
    PB_FIELD(VDZLGXMetricsReport, window, 1, vdzlgx_table::optional_message, VDZLGXTimeWindow_fields.data()),
    PB_FIELD_WITH(VDZLGXMetricsReport, log_source_metrics, log_source_metrics_count, 2,
                  vdzlgx_table::repeated_heap_message, VDZLGXSourceMetrics_fields.data()),
    PB_FIELD(VDZLGXMetricsReport, global_metrics, 3, vdzlgx_table::optional_message,
             VDZLGXGlobalMetrics_fields.data()),
    PB_FIELD(VDZLGXMetricsReport, app_namespace, 4, vdzlgx_table::optional_heap_bytes),
});
