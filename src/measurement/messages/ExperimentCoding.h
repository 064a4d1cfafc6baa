// Coding structures of the experiment fetch request, its response and the snapshots it carries.
#pragma once

#include "measurement/messages/NANOCodingTable.h"

#include <cstdint>

// Five strings, then a flagged boolean and a flagged int64 library_version, numbered 1 to 7 in
// member order.
struct NANOAppPropertyCoding {
  pb_callback_slot platform;
  pb_callback_slot field_2;
  pb_callback_slot field_3;
  pb_callback_slot language;
  pb_callback_slot app_id;
  bool has_is_from_app_store;
  bool is_from_app_store;
  bool has_library_version;
  int64_t library_version;
};
inline constexpr auto NANOAppPropertyTable = pb_table<NANOAppPropertyCoding>({
    NANO_STRING(NANOAppPropertyCoding, platform, 1),
    NANO_STRING(NANOAppPropertyCoding, field_2, 2),
    NANO_STRING(NANOAppPropertyCoding, field_3, 3),
    NANO_STRING(NANOAppPropertyCoding, language, 4),
    NANO_STRING(NANOAppPropertyCoding, app_id, 5),
    NANO_BOOL(NANOAppPropertyCoding, is_from_app_store, 6),
    NANO_INT(NANOAppPropertyCoding, library_version, 7),
});

// A key and value pair of strings with no presence flags.
struct NANOCustomPropertyCoding {
  pb_callback_slot key;
  pb_callback_slot value;
};
inline constexpr auto NANOCustomPropertyTable = pb_table<NANOCustomPropertyCoding>({
    NANO_STRING(NANOCustomPropertyCoding, key, 1),
    NANO_STRING(NANOCustomPropertyCoding, value, 2),
});

// sdk_version is the only flagged scalar, at field 3 between the strings. custom_properties is a
// list of CustomProperty messages in one slot.
struct NANOClientPropertyCoding {
  pb_callback_slot sdk_name;
  pb_callback_slot client_id;
  bool has_sdk_version;
  int64_t sdk_version;
  pb_callback_slot app_id;
  pb_callback_slot custom_properties;
};
inline constexpr auto NANOClientPropertyTable = pb_table<NANOClientPropertyCoding>({
    NANO_STRING(NANOClientPropertyCoding, sdk_name, 1),
    NANO_STRING(NANOClientPropertyCoding, client_id, 2),
    NANO_INT(NANOClientPropertyCoding, sdk_version, 3),
    NANO_STRING(NANOClientPropertyCoding, app_id, 4),
    NANO_REPEATED_MESSAGE(NANOClientPropertyCoding, custom_properties, 5, NANOCustomPropertyTable),
});

// app_property is embedded by value behind has_app_property, while client_properties is a list.
struct NANOExperimentRequestCoding {
  bool has_app_property;
  NANOAppPropertyCoding app_property;
  pb_callback_slot client_properties;
};
inline constexpr auto NANOExperimentRequestTable = pb_table<NANOExperimentRequestCoding>({
    NANO_MESSAGE(NANOExperimentRequestCoding, app_property, 1, NANOAppPropertyTable),
    NANO_REPEATED_MESSAGE(NANOExperimentRequestCoding, client_properties, 2, NANOClientPropertyTable),
});

// The member order name, int, string, double, bool matches field numbers 1 to 5. MSRPBFlag.cpp's
// FlagIndex addresses those fields as 0 to 4.
struct NANOFlagCoding {
  pb_callback_slot name;
  bool has_int_value;
  int64_t int_value;
  pb_callback_slot string_value;
  bool has_double_value;
  double double_value;
  bool has_bool_value;
  bool bool_value;
};
// double_value uses NANO_DOUBLE on a double member, and int_value is a 64-bit integer.
inline constexpr auto NANOFlagTable = pb_table<NANOFlagCoding>({
    NANO_STRING(NANOFlagCoding, name, 1),
    NANO_INT(NANOFlagCoding, int_value, 2),
    NANO_STRING(NANOFlagCoding, string_value, 3),
    NANO_DOUBLE(NANOFlagCoding, double_value, 4),
    NANO_BOOL(NANOFlagCoding, bool_value, 5),
});

// An experiment is an int32 id plus a list of Flag messages.
struct NANOExperimentCoding {
  bool has_experiment_id;
  int32_t experiment_id;
  pb_callback_slot flags;
};
inline constexpr auto NANOExperimentTable = pb_table<NANOExperimentCoding>({
    NANO_INT(NANOExperimentCoding, experiment_id, 1),
    NANO_REPEATED_MESSAGE(NANOExperimentCoding, flags, 2, NANOFlagTable),
});

// A snapshot pairs an sdk_name with a list of experiments.
struct NANOSnapshotCoding {
  pb_callback_slot sdk_name;
  pb_callback_slot experiments;
};
inline constexpr auto NANOSnapshotTable = pb_table<NANOSnapshotCoding>({
    NANO_STRING(NANOSnapshotCoding, sdk_name, 1),
    NANO_REPEATED_MESSAGE(NANOSnapshotCoding, experiments, 2, NANOExperimentTable),
});

// error_code is coded as an enum into a uint32_t, and snapshot is embedded by value, so
// NANOSnapshotCoding has to be defined above.
struct NANOSdkResponseCoding {
  pb_callback_slot sdk_name;
  bool has_error_code;
  uint32_t error_code;
  bool has_snapshot;
  NANOSnapshotCoding snapshot;
};
inline constexpr auto NANOSdkResponseTable = pb_table<NANOSdkResponseCoding>({
    NANO_STRING(NANOSdkResponseCoding, sdk_name, 1),
    NANO_ENUM(NANOSdkResponseCoding, error_code, 2),
    NANO_MESSAGE(NANOSdkResponseCoding, snapshot, 3, NANOSnapshotTable),
});

// Snapshots arrive in two places: directly in field 1, and inside each SdkResponse in field 2.
struct NANOExperimentResponseCoding {
  pb_callback_slot snapshots;
  pb_callback_slot sdk_responses;
};
// Both entries reach NANOSnapshotTable, the second one through NANOSdkResponseTable.
inline constexpr auto NANOExperimentResponseTable = pb_table<NANOExperimentResponseCoding>({
    NANO_REPEATED_MESSAGE(NANOExperimentResponseCoding, snapshots, 1, NANOSnapshotTable),
    NANO_REPEATED_MESSAGE(NANOExperimentResponseCoding, sdk_responses, 2, NANOSdkResponseTable),
});
