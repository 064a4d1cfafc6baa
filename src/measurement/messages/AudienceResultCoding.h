// Coding structures of the audience result messages, which bundles carry.
#pragma once

#include "measurement/messages/NANOCodingTable.h"

#include <cstdint>

// Each optional scalar is a has_ flag followed by its value, and the table below lists them in the
// same member order with field numbers 1 and 2.
struct NANODynamicFilterResultTimestampCoding {
  bool has_filter_id;
  int32_t filter_id;
  bool has_eval_timestamp;
  int64_t eval_timestamp;
};
inline constexpr auto NANODynamicFilterResultTimestampTable = pb_table<NANODynamicFilterResultTimestampCoding>({
    NANO_INT(NANODynamicFilterResultTimestampCoding, filter_id, 1),
    NANO_INT(NANODynamicFilterResultTimestampCoding, eval_timestamp, 2),
});

// Unlike the dynamic variant, the timestamps are a repeated 64-bit list in one callback slot, so a
// single filter can carry many evaluation times.
struct NANOSequenceFilterResultTimestampCoding {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_slot eval_timestamps;
};
inline constexpr auto NANOSequenceFilterResultTimestampTable = pb_table<NANOSequenceFilterResultTimestampCoding>({
    NANO_INT(NANOSequenceFilterResultTimestampCoding, filter_id, 1),
    NANO_REPEATED_INT64(NANOSequenceFilterResultTimestampCoding, eval_timestamps, 2),
});

// All four members are repeated. status and results are unsigned integer lists, and the last two
// are lists of the timestamp messages above, whose tables have to be declared before this one.
struct NANOResultDataCoding {
  pb_callback_slot status;
  pb_callback_slot results;
  pb_callback_slot dynamic_filter_timestamps;
  pb_callback_slot sequence_filter_timestamps;
};
inline constexpr auto NANOResultDataTable = pb_table<NANOResultDataCoding>({
    NANO_REPEATED_UNSIGNED(NANOResultDataCoding, status, 1),
    NANO_REPEATED_UNSIGNED(NANOResultDataCoding, results, 2),
    NANO_REPEATED_MESSAGE(NANOResultDataCoding, dynamic_filter_timestamps, 3, NANODynamicFilterResultTimestampTable),
    NANO_REPEATED_MESSAGE(NANOResultDataCoding, sequence_filter_timestamps, 4, NANOSequenceFilterResultTimestampTable),
});

// current_data and previous_data hold NANOResultDataCoding by value, each with its own has_ flag.
struct NANOAudienceLeafFilterResultCoding {
  bool has_audience_id;
  int32_t audience_id;
  bool has_current_data;
  NANOResultDataCoding current_data;
  bool has_previous_data;
  NANOResultDataCoding previous_data;
  bool has_new_audience;
  bool new_audience;
};
inline constexpr auto NANOAudienceLeafFilterResultTable = pb_table<NANOAudienceLeafFilterResultCoding>({
    NANO_INT(NANOAudienceLeafFilterResultCoding, audience_id, 1),
    NANO_MESSAGE(NANOAudienceLeafFilterResultCoding, current_data, 2, NANOResultDataTable),
    NANO_MESSAGE(NANOAudienceLeafFilterResultCoding, previous_data, 3, NANOResultDataTable),
    NANO_BOOL(NANOAudienceLeafFilterResultCoding, new_audience, 4),
});
