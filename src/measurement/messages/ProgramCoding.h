// Coding structures of the event-editing program messages.
#pragma once

#include "measurement/messages/NANOCodingTable.h"

#include <cstdint>

// Scalar fields keep a has_ flag beside their value, while strings and repeated messages go
// through pb_callback_slot members. The table's type is written out as pb_message_table<6> because
// a variable declared with auto cannot name itself in its own initializer.
struct NANORuntimeEntityCoding {
  bool has_type;
  uint32_t type;
  pb_callback_slot value;
  pb_callback_slot opcode;
  pb_callback_slot string_value;
  bool has_boolean_value;
  bool boolean_value;
  bool has_number_value;
  double number_value;
};
// Statements nest their arguments: the table names itself.
inline constexpr pb_message_table<6> NANORuntimeEntityTable = pb_table<NANORuntimeEntityCoding>({
    NANO_ENUM(NANORuntimeEntityCoding, type, 1),
    NANO_REPEATED_MESSAGE(NANORuntimeEntityCoding, value, 2, NANORuntimeEntityTable),
    NANO_STRING(NANORuntimeEntityCoding, opcode, 3),
    NANO_STRING(NANORuntimeEntityCoding, string_value, 4),
    NANO_BOOL(NANORuntimeEntityCoding, boolean_value, 5),
    NANO_DOUBLE(NANORuntimeEntityCoding, number_value, 6),
});

// An activity pairs a name string with a repeated list of runtime entities, which are decoded
// through the entity table.
struct NANOOgtActivityCoding {
  pb_callback_slot name;
  pb_callback_slot data;
};
inline constexpr auto NANOOgtActivityTable = pb_table<NANOOgtActivityCoding>({
    NANO_STRING(NANOOgtActivityCoding, name, 1),
    NANO_REPEATED_MESSAGE(NANOOgtActivityCoding, data, 2, NANORuntimeEntityTable),
});

struct NANOOgtActivitiesCoding {
  pb_callback_slot activities;
};
inline constexpr auto NANOOgtActivitiesTable = pb_table<NANOOgtActivitiesCoding>({
    NANO_REPEATED_MESSAGE(NANOOgtActivitiesCoding, activities, 1, NANOOgtActivityTable),
});

// activity_data is embedded by value, and has_activity_data marks whether it is present.
// instructions is a repeated field and goes through a callback slot.
struct NANOProgramCoding {
  pb_callback_slot instructions;
  bool has_activity_data;
  NANOOgtActivitiesCoding activity_data;
};
// The field numbers here must agree with ProgramFields in ProgramSchemas.cpp. NANO_DEFINE_SCHEMA
// only checks that the two lists have the same length.
inline constexpr auto NANOProgramTable = pb_table<NANOProgramCoding>({
    NANO_REPEATED_MESSAGE(NANOProgramCoding, instructions, 1, NANORuntimeEntityTable),
    NANO_MESSAGE(NANOProgramCoding, activity_data, 2, NANOOgtActivitiesTable),
});
