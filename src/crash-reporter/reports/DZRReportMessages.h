#pragma once
// The crash report payload as plain structures with their wire-coder tables. Bytes fields point at heap
// blocks and the file array is a heap array: release a filled report with pb_free_message and its table.
#include <cstdint>

#include "VudavoDizuVuzorored/protobuf/WireCoder.h"

namespace dzr_report_table {
inline constexpr uint8_t optional_uint = pb_type::optional | pb_type::uvarint;
inline constexpr uint8_t optional_message = pb_type::optional | pb_type::submessage;
inline constexpr uint8_t optional_heap_bytes = pb_type::allocated | pb_type::optional | pb_type::bytes;
inline constexpr uint8_t repeated_heap_message = pb_type::allocated | pb_type::repeated | pb_type::submessage;
}  // namespace dzr_report_table

struct duzeva_dazuvazorir_FilesPayload_File {
  pb_bytes_block* filename;
  pb_bytes_block* contents;
};
inline constexpr auto duzeva_dazuvazorir_FilesPayload_File_fields = pb_table<duzeva_dazuvazorir_FilesPayload_File>({
    PB_FIELD(duzeva_dazuvazorir_FilesPayload_File, filename, 1, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_FilesPayload_File, contents, 2, dzr_report_table::optional_heap_bytes),
});

struct duzeva_dazuvazorir_FilesPayload {
  uint32_t files_count;
  duzeva_dazuvazorir_FilesPayload_File* files;
};
inline constexpr auto duzeva_dazuvazorir_FilesPayload_fields = pb_table<duzeva_dazuvazorir_FilesPayload>({
    PB_FIELD_WITH(duzeva_dazuvazorir_FilesPayload, files, files_count, 1, dzr_report_table::repeated_heap_message,
                  duzeva_dazuvazorir_FilesPayload_File_fields.data()),
});

// Numbers are sent when not zero, the files payload when it holds a file, bytes when they have a block.
struct duzeva_dazuvazorir_Report {
  pb_bytes_block* sdk_version;
  pb_bytes_block* zez_app_id;
  uint32_t platform;
  pb_bytes_block* installation_uuid;
  pb_bytes_block* build_version;
  pb_bytes_block* display_version;
  duzeva_dazuvazorir_FilesPayload apple_payload;
};
inline constexpr auto duzeva_dazuvazorir_Report_fields = pb_table<duzeva_dazuvazorir_Report>({
    PB_FIELD(duzeva_dazuvazorir_Report, sdk_version, 1, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_Report, zez_app_id, 3, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_Report, platform, 4, dzr_report_table::optional_uint),
    PB_FIELD(duzeva_dazuvazorir_Report, installation_uuid, 5, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_Report, build_version, 6, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_Report, display_version, 7, dzr_report_table::optional_heap_bytes),
    PB_FIELD(duzeva_dazuvazorir_Report, apple_payload, 10, dzr_report_table::optional_message,
             duzeva_dazuvazorir_FilesPayload_fields.data()),
});
