// Coding structures of the measurement configuration and the audience definitions it carries.
#pragma once

#include "measurement/messages/NANOCodingTable.h"
#include "measurement/messages/ProgramCoding.h"

#include <cstdint>

// Holds only strings, so there are no has_ flags; both members are callback slots.
struct NANOSettingCoding {
  pb_callback_slot name;
  pb_callback_slot value;
};
inline constexpr auto NANOSettingTable = pb_table<NANOSettingCoding>({
    NANO_STRING(NANOSettingCoding, name, 1),
    NANO_STRING(NANOSettingCoding, value, 2),
});

// Optional scalars pair a has_ flag with their value, in the same order as the table entries.
// Strings and repeated fields are pb_callback_slot members with no flag.
struct NANOEventConfigCoding {
  pb_callback_slot name;
  bool has_is_blocklisted;
  bool is_blocklisted;
  bool has_is_custom_conversion;
  bool is_custom_conversion;
  bool has_sampling_rate;
  int32_t sampling_rate;
};
// sampling_rate is NANO_INT on an int32_t member here and int32 in EventConfigFields, so the two
// descriptions agree on width.
inline constexpr auto NANOEventConfigTable = pb_table<NANOEventConfigCoding>({
    NANO_STRING(NANOEventConfigCoding, name, 1),
    NANO_BOOL(NANOEventConfigCoding, is_blocklisted, 2),
    NANO_BOOL(NANOEventConfigCoding, is_custom_conversion, 3),
    NANO_INT(NANOEventConfigCoding, sampling_rate, 4),
});

// Two string fields, numbered 1 and 2, with no presence flags.
struct NANORegionCoding {
  pb_callback_slot field_1;
  pb_callback_slot field_2;
};
inline constexpr auto NANORegionTable = pb_table<NANORegionCoding>({
    NANO_STRING(NANORegionCoding, field_1, 1),
    NANO_STRING(NANORegionCoding, field_2, 2),
});

// opt_out_regions is a list of Region messages in one slot, while field_3 is a flagged boolean.
struct NANODataControlCoding {
  pb_callback_slot name;
  pb_callback_slot opt_out_regions;
  bool has_field_3;
  bool field_3;
};
// The repeated entry points at NANORegionTable, which therefore has to be declared above this
// table.
inline constexpr auto NANODataControlTable = pb_table<NANODataControlCoding>({
    NANO_STRING(NANODataControlCoding, name, 1),
    NANO_REPEATED_MESSAGE(NANODataControlCoding, opt_out_regions, 2, NANORegionTable),
    NANO_BOOL(NANODataControlCoding, field_3, 3),
});

// The three comparison values are carried as strings, not numbers, in callback slots without has_
// flags. Only comparison_type and match_as_float have presence flags.
struct NANONumberFilterCoding {
  bool has_comparison_type;
  uint32_t comparison_type;
  bool has_match_as_float;
  bool match_as_float;
  pb_callback_slot comparison_value;
  pb_callback_slot min_comparison_value;
  pb_callback_slot max_comparison_value;
};
// NANO_ENUM stores comparison_type in a uint32_t member; the meaning of its values is not spelled
// out here.
inline constexpr auto NANONumberFilterTable = pb_table<NANONumberFilterCoding>({
    NANO_ENUM(NANONumberFilterCoding, comparison_type, 1),
    NANO_BOOL(NANONumberFilterCoding, match_as_float, 2),
    NANO_STRING(NANONumberFilterCoding, comparison_value, 3),
    NANO_STRING(NANONumberFilterCoding, min_comparison_value, 4),
    NANO_STRING(NANONumberFilterCoding, max_comparison_value, 5),
});

// expression holds a single string, while expression_list holds any number of strings in one slot.
struct NANOStringFilterCoding {
  bool has_match_type;
  uint32_t match_type;
  pb_callback_slot expression;
  bool has_case_sensitive;
  bool case_sensitive;
  pb_callback_slot expression_list;
};
// NANO_REPEATED_STRING gives field 4 a list of strings, where field 2 is a single NANO_STRING.
inline constexpr auto NANOStringFilterTable = pb_table<NANOStringFilterCoding>({
    NANO_ENUM(NANOStringFilterCoding, match_type, 1),
    NANO_STRING(NANOStringFilterCoding, expression, 2),
    NANO_BOOL(NANOStringFilterCoding, case_sensitive, 3),
    NANO_REPEATED_STRING(NANOStringFilterCoding, expression_list, 4),
});

// Both sub-filters are embedded by value behind has_ flags, so their structs have to be complete
// types defined above this one.
struct NANOFilterCoding {
  bool has_string_filter;
  NANOStringFilterCoding string_filter;
  bool has_number_filter;
  NANONumberFilterCoding number_filter;
  bool has_complement;
  bool complement;
  pb_callback_slot param_name;
};
// The two NANO_MESSAGE entries name the nested tables, which are used to code string_filter and
// number_filter.
inline constexpr auto NANOFilterTable = pb_table<NANOFilterCoding>({
    NANO_MESSAGE(NANOFilterCoding, string_filter, 1, NANOStringFilterTable),
    NANO_MESSAGE(NANOFilterCoding, number_filter, 2, NANONumberFilterTable),
    NANO_BOOL(NANOFilterCoding, complement, 3),
    NANO_STRING(NANOFilterCoding, param_name, 4),
});

// filter is embedded by value, and it embeds both sub-filters in turn, so one property filter
// carries a full string filter and a full number filter.
struct NANOPropertyFilterCoding {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_slot property_name;
  bool has_filter;
  NANOFilterCoding filter;
  bool has_dynamic;
  bool dynamic;
  bool has_sequence;
  bool sequence;
  bool has_session_scoped;
  bool session_scoped;
};
// dynamic, sequence and session_scoped are numbered 4 to 6 here, but 6 to 8 in the event filter
// table.
inline constexpr auto NANOPropertyFilterTable = pb_table<NANOPropertyFilterCoding>({
    NANO_INT(NANOPropertyFilterCoding, filter_id, 1),
    NANO_STRING(NANOPropertyFilterCoding, property_name, 2),
    NANO_MESSAGE(NANOPropertyFilterCoding, filter, 3, NANOFilterTable),
    NANO_BOOL(NANOPropertyFilterCoding, dynamic, 4),
    NANO_BOOL(NANOPropertyFilterCoding, sequence, 5),
    NANO_BOOL(NANOPropertyFilterCoding, session_scoped, 6),
});

// filters is a repeated list of Filter messages in a slot, whereas event_count_filter is a single
// NumberFilter embedded by value.
struct NANOEventFilterCoding {
  bool has_filter_id;
  int32_t filter_id;
  pb_callback_slot event_name;
  pb_callback_slot filters;
  bool has_field_4;
  bool field_4;
  bool has_event_count_filter;
  NANONumberFilterCoding event_count_filter;
  bool has_dynamic;
  bool dynamic;
  bool has_sequence;
  bool sequence;
  bool has_session_scoped;
  bool session_scoped;
};
// Field 3 repeats NANOFilterTable, and field 5 reuses NANONumberFilterTable for the count filter.
inline constexpr auto NANOEventFilterTable = pb_table<NANOEventFilterCoding>({
    NANO_INT(NANOEventFilterCoding, filter_id, 1),
    NANO_STRING(NANOEventFilterCoding, event_name, 2),
    NANO_REPEATED_MESSAGE(NANOEventFilterCoding, filters, 3, NANOFilterTable),
    NANO_BOOL(NANOEventFilterCoding, field_4, 4),
    NANO_MESSAGE(NANOEventFilterCoding, event_count_filter, 5, NANONumberFilterTable),
    NANO_BOOL(NANOEventFilterCoding, dynamic, 6),
    NANO_BOOL(NANOEventFilterCoding, sequence, 7),
    NANO_BOOL(NANOEventFilterCoding, session_scoped, 8),
});

// An audience carries two filter lists, property filters and event filters, both held in slots,
// plus two flagged booleans.
struct NANOAudienceCoding {
  bool has_audience_id;
  int32_t audience_id;
  pb_callback_slot property_filters;
  pb_callback_slot event_filters;
  bool has_field_4;
  bool field_4;
  bool has_field_5;
  bool field_5;
};
// The two repeated entries point to the property and event filter tables above, so those tables
// have to be declared before this one.
inline constexpr auto NANOAudienceTable = pb_table<NANOAudienceCoding>({
    NANO_INT(NANOAudienceCoding, audience_id, 1),
    NANO_REPEATED_MESSAGE(NANOAudienceCoding, property_filters, 2, NANOPropertyFilterTable),
    NANO_REPEATED_MESSAGE(NANOAudienceCoding, event_filters, 3, NANOEventFilterTable),
    NANO_BOOL(NANOAudienceCoding, field_4, 4),
    NANO_BOOL(NANOAudienceCoding, field_5, 5),
});

// The one declared default of all the measurement messages.
inline constexpr bool nano_measurement_config_field_8_default = false;

// version is int64, while field_3 is int32. Every list and string sits in a slot. field_8 is the
// only member whose table entry carries a default.
struct NANOMeasurementConfigCoding {
  bool has_version;
  int64_t version;
  pb_callback_slot app_id;
  bool has_field_3;
  int32_t field_3;
  pb_callback_slot settings;
  pb_callback_slot event_config;
  pb_callback_slot audiences;
  pb_callback_slot dadav_app_id;
  bool has_field_8;
  bool field_8;
  pb_callback_slot dynamic_event_editing;
  pb_callback_slot data_controls;
  pb_callback_slot upload_subdomain;
};
// field_8 is written out with PB_FIELD_WITH so that its entry can name has_field_8, mark the field
// optional boolean and point at the false default. dynamic_event_editing uses NANOProgramTable,
// which is why ProgramCoding.h is included.
inline constexpr auto NANOMeasurementConfigTable = pb_table<NANOMeasurementConfigCoding>({
    NANO_INT(NANOMeasurementConfigCoding, version, 1),
    NANO_STRING(NANOMeasurementConfigCoding, app_id, 2),
    NANO_INT(NANOMeasurementConfigCoding, field_3, 3),
    NANO_REPEATED_MESSAGE(NANOMeasurementConfigCoding, settings, 4, NANOSettingTable),
    NANO_REPEATED_MESSAGE(NANOMeasurementConfigCoding, event_config, 5, NANOEventConfigTable),
    NANO_REPEATED_MESSAGE(NANOMeasurementConfigCoding, audiences, 6, NANOAudienceTable),
    NANO_STRING(NANOMeasurementConfigCoding, dadav_app_id, 7),
    PB_FIELD_WITH(NANOMeasurementConfigCoding, field_8, has_field_8, 8, pb_type::optional | pb_type::boolean,
                  &nano_measurement_config_field_8_default),
    NANO_REPEATED_MESSAGE(NANOMeasurementConfigCoding, dynamic_event_editing, 9, NANOProgramTable),
    NANO_REPEATED_MESSAGE(NANOMeasurementConfigCoding, data_controls, 10, NANODataControlTable),
    NANO_STRING(NANOMeasurementConfigCoding, upload_subdomain, 11),
});
