// The core diagnostics record as a plain structure with its wire-coder table.
//
// Enumerations are written as unsigned varints, so they are stored as uint32_t. Bytes fields and the
// installed-services array point at heap blocks (malloc); pb_free_message with the table releases them.
// A bytes field without a block is not sent.
#pragma once

#include <cstdint>

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"

// A zero-initialised instance has every field absent. Each has_ flag gates its value on the wire.
// A bytes field is present only when its pointer is non-null. sdk_service_installed_count gives
// the number of entries behind sdk_service_installed.
struct logs_proto_mobilesdk_ios_ICoreConfiguration {
  bool has_configuration_type;
  uint32_t configuration_type;
  uint32_t sdk_service_installed_count;
  uint32_t* sdk_service_installed;
  pb_bytes_block* device_model;
  pb_bytes_block* app_id;
  pb_bytes_block* bundle_id;
  bool has_pod_name;
  uint32_t pod_name;
  pb_bytes_block* icore_version;
  pb_bytes_block* sdk_version;
  bool has_sdk_name;
  uint32_t sdk_name;
  bool has_app_count;
  // app_count is signed, so it is encoded as a plain varint, while enumerations use the unsigned
  // form.
  int32_t app_count;
  pb_bytes_block* os_version;
  pb_bytes_block* min_supported_ios_version;
  bool has_use_default_app;
  bool use_default_app;
  bool has_deployed_in_app_store;
  bool deployed_in_app_store;
  bool has_dynamic_framework_count;
  // configurationForObjects never sets this field, so it stays absent there.
  int32_t dynamic_framework_count;
  pb_bytes_block* apple_framework_version;
  bool has_using_zip_file;
  bool using_zip_file;
  bool has_deployment_type;
  uint32_t deployment_type;
  pb_bytes_block* platform_info;
  bool has_swizzling_enabled;
  bool swizzling_enabled;
  bool has_using_vdz;
  bool using_vdz;
};

namespace icore_table {
// These type flags combine one presence mode with one wire kind. allocated marks pointers to heap
// blocks that pb_free_message releases.
inline constexpr uint8_t optional_bool = pb_type::optional | pb_type::boolean;
inline constexpr uint8_t optional_int = pb_type::optional | pb_type::varint;
inline constexpr uint8_t optional_enum = pb_type::optional | pb_type::uvarint;
inline constexpr uint8_t optional_heap_bytes = pb_type::allocated | pb_type::optional | pb_type::bytes;
inline constexpr uint8_t repeated_heap_enum = pb_type::allocated | pb_type::repeated | pb_type::uvarint;
}  // namespace icore_table

// ICORE_FIELD_WITH pastes "has_" onto the member name, so a member added with it needs a
// has_<member> flag beside it.
#define ICORE_FIELD_WITH(member, number, type) \
  PB_FIELD_WITH(logs_proto_mobilesdk_ios_ICoreConfiguration, member, has_##member, number, type)
// ICORE_BYTES fields have no flag; their presence is the non-null pointer.
#define ICORE_BYTES(member, number) \
  PB_FIELD(logs_proto_mobilesdk_ios_ICoreConfiguration, member, number, icore_table::optional_heap_bytes)

// Each entry ties a member to its field number; for example, sdk_name is field 20.
// sdk_service_installed uses its count member as the companion in place of a has_ flag. Changing a
// number changes the encoded record.
inline constexpr auto logs_proto_mobilesdk_ios_ICoreConfiguration_fields =
    pb_table<logs_proto_mobilesdk_ios_ICoreConfiguration>({
        ICORE_FIELD_WITH(configuration_type, 1, icore_table::optional_enum),
        PB_FIELD_WITH(logs_proto_mobilesdk_ios_ICoreConfiguration, sdk_service_installed,
                      sdk_service_installed_count, 7, icore_table::repeated_heap_enum),
        ICORE_BYTES(device_model, 9),
        ICORE_BYTES(app_id, 10),
        ICORE_BYTES(bundle_id, 12),
        ICORE_FIELD_WITH(pod_name, 16, icore_table::optional_enum),
        ICORE_BYTES(icore_version, 18),
        ICORE_BYTES(sdk_version, 19),
        ICORE_FIELD_WITH(sdk_name, 20, icore_table::optional_enum),
        ICORE_FIELD_WITH(app_count, 21, icore_table::optional_int),
        ICORE_BYTES(os_version, 22),
        ICORE_BYTES(min_supported_ios_version, 24),
        ICORE_FIELD_WITH(use_default_app, 25, icore_table::optional_bool),
        ICORE_FIELD_WITH(deployed_in_app_store, 26, icore_table::optional_bool),
        ICORE_FIELD_WITH(dynamic_framework_count, 27, icore_table::optional_int),
        ICORE_BYTES(apple_framework_version, 28),
        ICORE_FIELD_WITH(using_zip_file, 29, icore_table::optional_bool),
        ICORE_FIELD_WITH(deployment_type, 30, icore_table::optional_enum),
        ICORE_BYTES(platform_info, 31),
        ICORE_FIELD_WITH(swizzling_enabled, 33, icore_table::optional_bool),
        ICORE_FIELD_WITH(using_vdz, 36, icore_table::optional_bool),
    });

#undef ICORE_FIELD_WITH
#undef ICORE_BYTES
