// Coding structures of the upload payload: batch, bundle, event, event parameter and user attribute.
#pragma once

#include "measurement/messages/AudienceResultCoding.h"
#include "measurement/messages/NANOCodingTable.h"

#include <cstdint>

// The table below states its size, 6, because a variable declared with auto cannot appear in its
// own initializer. Adding a field means raising that count.
struct NANOEventParamCoding {
  pb_callback_slot name;
  pb_callback_slot string_value;
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
  pb_callback_slot param_value;
};
// Parameters nest themselves: the table names itself.
inline constexpr pb_message_table<6> NANOEventParamTable = pb_table<NANOEventParamCoding>({
    NANO_STRING(NANOEventParamCoding, name, 1),
    NANO_STRING(NANOEventParamCoding, string_value, 2),
    NANO_INT(NANOEventParamCoding, int_value, 3),
    NANO_FLOAT(NANOEventParamCoding, float_value, 4),
    NANO_DOUBLE(NANOEventParamCoding, double_value, 5),
    NANO_REPEATED_MESSAGE(NANOEventParamCoding, param_value, 6, NANOEventParamTable),
});

// params comes first, at field 1, and name second. The timestamps are flagged int64 milliseconds.
struct NANOEventCoding {
  pb_callback_slot params;
  pb_callback_slot name;
  bool has_timestamp_millis;
  int64_t timestamp_millis;
  bool has_previous_timestamp_millis;
  int64_t previous_timestamp_millis;
  bool has_field_5;
  int32_t field_5;
};
// Field 1 reaches NANOEventParamTable, so event parameters can nest to any depth through
// param_value.
inline constexpr auto NANOEventTable = pb_table<NANOEventCoding>({
    NANO_REPEATED_MESSAGE(NANOEventCoding, params, 1, NANOEventParamTable),
    NANO_STRING(NANOEventCoding, name, 2),
    NANO_INT(NANOEventCoding, timestamp_millis, 3),
    NANO_INT(NANOEventCoding, previous_timestamp_millis, 4),
    NANO_INT(NANOEventCoding, field_5, 5),
});

// Carries the same four value forms as an event parameter, but with no nesting and with a flagged
// set time as field 1.
struct NANOUserAttributeCoding {
  bool has_set_timestamp_millis;
  int64_t set_timestamp_millis;
  pb_callback_slot name;
  pb_callback_slot string_value;
  bool has_int_value;
  int64_t int_value;
  bool has_float_value;
  float float_value;
  bool has_double_value;
  double double_value;
};
// The numbering puts set_timestamp_millis first and shifts each value form one place later than in
// NANOEventParamTable.
inline constexpr auto NANOUserAttributeTable = pb_table<NANOUserAttributeCoding>({
    NANO_INT(NANOUserAttributeCoding, set_timestamp_millis, 1),
    NANO_STRING(NANOUserAttributeCoding, name, 2),
    NANO_STRING(NANOUserAttributeCoding, string_value, 3),
    NANO_INT(NANOUserAttributeCoding, int_value, 4),
    NANO_FLOAT(NANOUserAttributeCoding, float_value, 5),
    NANO_DOUBLE(NANOUserAttributeCoding, double_value, 6),
});

// Members in field-number order; the runtime index order differs (see MeasurementSchemas.cpp).
struct NANOMeasurementBundleCoding {
  bool has_protocol_version;
  int32_t protocol_version;
  // events and user_attributes are lists coded through NANOEventTable and NANOUserAttributeTable.
  pb_callback_slot events;
  pb_callback_slot user_attributes;
  bool has_upload_timestamp_millis;
  int64_t upload_timestamp_millis;
  bool has_start_timestamp_millis;
  int64_t start_timestamp_millis;
  bool has_end_timestamp_millis;
  int64_t end_timestamp_millis;
  bool has_previous_bundle_end_timestamp_millis;
  int64_t previous_bundle_end_timestamp_millis;
  pb_callback_slot platform;
  pb_callback_slot os_version;
  pb_callback_slot device_model;
  pb_callback_slot user_default_language;
  bool has_time_zone_offset_minutes;
  // Signed int32, so offsets west of UTC fit as negative minutes.
  int32_t time_zone_offset_minutes;
  pb_callback_slot install_source;
  pb_callback_slot app_id;
  bool has_field_15;
  int64_t field_15;
  pb_callback_slot app_version;
  bool has_zez_version;
  int64_t zez_version;
  bool has_uploading_zez_version;
  int64_t uploading_zez_version;
  pb_callback_slot resettable_device_id;
  bool has_limited_ad_tracking;
  bool limited_ad_tracking;
  pb_callback_slot app_instance_id;
  bool has_field_22;
  int64_t field_22;
  bool has_bundle_sequential_index;
  int32_t bundle_sequential_index;
  pb_callback_slot monitoring_data;
  pb_callback_slot zez_app_id;
  bool has_previous_bundle_start_timestamp_millis;
  int64_t previous_bundle_start_timestamp_millis;
  pb_callback_slot vendor_device_id;
  bool has_field_28;
  bool field_28;
  // Field 29 is coded with NANOAudienceLeafFilterResultTable, which is why AudienceResultCoding.h
  // is included.
  pb_callback_slot audience_evaluation_results;
  pb_callback_slot dazozova_installation_id;
  // The app version is also split into three flagged int32 parts, numbered 31 to 33.
  bool has_app_version_major;
  int32_t app_version_major;
  bool has_app_version_minor;
  int32_t app_version_minor;
  bool has_app_version_release;
  int32_t app_version_release;
  pb_callback_slot field_34;
  bool has_config_version;
  int64_t config_version;
  // retry_counter has field number 39. Past 35, the numbers are no longer contiguous.
  bool has_retry_counter;
  int32_t retry_counter;
  pb_callback_slot dadav_app_id;
  // experiment_ids is a list of unsigned integers held in one slot, at field 45.
  pb_callback_slot experiment_ids;
  bool has_checksum;
  int64_t checksum;
  pb_callback_slot field_50;
  pb_callback_slot consent_signals;
  // apple_consent_status is coded as an enum into a uint32_t, at field 53.
  bool has_apple_consent_status;
  uint32_t apple_consent_status;
  bool has_field_55;
  bool field_55;
  pb_callback_slot session_stitching_token;
  // redacted_fields is a list of strings, at field 64.
  pb_callback_slot redacted_fields;
  // At field 65, this is the highest number in the bundle.
  pb_callback_slot ephemeral_app_instance_id;
};
// The table has 46 entries, numbered 1 to 35 and then 39, 41, 45, 47, 50, 52, 53, 55, 63, 64 and
// 65. A new field takes an unused number, and its member goes into the struct at the matching
// place.
inline constexpr auto NANOMeasurementBundleTable = pb_table<NANOMeasurementBundleCoding>({
    NANO_INT(NANOMeasurementBundleCoding, protocol_version, 1),
    NANO_REPEATED_MESSAGE(NANOMeasurementBundleCoding, events, 2, NANOEventTable),
    NANO_REPEATED_MESSAGE(NANOMeasurementBundleCoding, user_attributes, 3, NANOUserAttributeTable),
    NANO_INT(NANOMeasurementBundleCoding, upload_timestamp_millis, 4),
    NANO_INT(NANOMeasurementBundleCoding, start_timestamp_millis, 5),
    NANO_INT(NANOMeasurementBundleCoding, end_timestamp_millis, 6),
    NANO_INT(NANOMeasurementBundleCoding, previous_bundle_end_timestamp_millis, 7),
    NANO_STRING(NANOMeasurementBundleCoding, platform, 8),
    NANO_STRING(NANOMeasurementBundleCoding, os_version, 9),
    NANO_STRING(NANOMeasurementBundleCoding, device_model, 10),
    NANO_STRING(NANOMeasurementBundleCoding, user_default_language, 11),
    NANO_INT(NANOMeasurementBundleCoding, time_zone_offset_minutes, 12),
    NANO_STRING(NANOMeasurementBundleCoding, install_source, 13),
    NANO_STRING(NANOMeasurementBundleCoding, app_id, 14),
    NANO_INT(NANOMeasurementBundleCoding, field_15, 15),
    NANO_STRING(NANOMeasurementBundleCoding, app_version, 16),
    NANO_INT(NANOMeasurementBundleCoding, zez_version, 17),
    NANO_INT(NANOMeasurementBundleCoding, uploading_zez_version, 18),
    NANO_STRING(NANOMeasurementBundleCoding, resettable_device_id, 19),
    NANO_BOOL(NANOMeasurementBundleCoding, limited_ad_tracking, 20),
    NANO_STRING(NANOMeasurementBundleCoding, app_instance_id, 21),
    NANO_INT(NANOMeasurementBundleCoding, field_22, 22),
    NANO_INT(NANOMeasurementBundleCoding, bundle_sequential_index, 23),
    NANO_STRING(NANOMeasurementBundleCoding, monitoring_data, 24),
    NANO_STRING(NANOMeasurementBundleCoding, zez_app_id, 25),
    NANO_INT(NANOMeasurementBundleCoding, previous_bundle_start_timestamp_millis, 26),
    NANO_STRING(NANOMeasurementBundleCoding, vendor_device_id, 27),
    NANO_BOOL(NANOMeasurementBundleCoding, field_28, 28),
    NANO_REPEATED_MESSAGE(NANOMeasurementBundleCoding, audience_evaluation_results, 29,
                          NANOAudienceLeafFilterResultTable),
    NANO_STRING(NANOMeasurementBundleCoding, dazozova_installation_id, 30),
    NANO_INT(NANOMeasurementBundleCoding, app_version_major, 31),
    NANO_INT(NANOMeasurementBundleCoding, app_version_minor, 32),
    NANO_INT(NANOMeasurementBundleCoding, app_version_release, 33),
    NANO_STRING(NANOMeasurementBundleCoding, field_34, 34),
    NANO_INT(NANOMeasurementBundleCoding, config_version, 35),
    NANO_INT(NANOMeasurementBundleCoding, retry_counter, 39),
    NANO_STRING(NANOMeasurementBundleCoding, dadav_app_id, 41),
    NANO_REPEATED_UNSIGNED(NANOMeasurementBundleCoding, experiment_ids, 45),
    NANO_INT(NANOMeasurementBundleCoding, checksum, 47),
    NANO_STRING(NANOMeasurementBundleCoding, field_50, 50),
    NANO_STRING(NANOMeasurementBundleCoding, consent_signals, 52),
    NANO_ENUM(NANOMeasurementBundleCoding, apple_consent_status, 53),
    NANO_BOOL(NANOMeasurementBundleCoding, field_55, 55),
    NANO_STRING(NANOMeasurementBundleCoding, session_stitching_token, 63),
    NANO_REPEATED_STRING(NANOMeasurementBundleCoding, redacted_fields, 64),
    NANO_STRING(NANOMeasurementBundleCoding, ephemeral_app_instance_id, 65),
});

// A batch holds only its bundles, as one list in a slot.
struct NANOMeasurementBatchCoding {
  pb_callback_slot bundles;
};
// This table refers to NANOMeasurementBundleTable, so it has to stay after the bundle table.
inline constexpr auto NANOMeasurementBatchTable = pb_table<NANOMeasurementBatchCoding>({
    NANO_REPEATED_MESSAGE(NANOMeasurementBatchCoding, bundles, 1, NANOMeasurementBundleTable),
});
