// Schemas of the event-editing program messages.
#include "measurement/messages/NANOMessages.h"
#include "measurement/messages/NANOSchemaBuilder.h"
#include "measurement/messages/ProgramCoding.h"

using namespace nano_field;

namespace {

// Each entry gives a name, a field number, a kind and, for message kinds, the nested schema. Keep
// the order and numbers in step with the matching coding table, since the schema macro only checks
// that the counts agree.
constexpr auto RuntimeEntityFields = nano_fields<6>({{
    {"type", 1, enumeration, nullptr},
    {"value", 2, messages, &NANORuntimeEntitySchema},
    {"opcode", 3, string, nullptr},
    {"string_value", 4, string, nullptr},
    {"boolean_value", 5, boolean, nullptr},
    {"number_value", 6, dbl, nullptr},
}});
constexpr auto OgtActivityFields = nano_fields<2>({{
    {"name", 1, string, nullptr},
    {"data", 2, messages, &NANORuntimeEntitySchema},
}});
constexpr auto OgtActivitiesFields = nano_fields<1>({{
    {"activities", 1, messages, &NANOOgtActivitySchema},
}});
constexpr auto ProgramFields = nano_fields<2>({{
    {"instructions", 1, messages, &NANORuntimeEntitySchema},
    {"activity_data", 2, message, &NANOOgtActivitiesSchema},
}});

} // namespace

// Each line builds <Name>Kinds and NANO<Name>Schema from the fields above and the matching table
// and coding struct.
NANO_DEFINE_SCHEMA(RuntimeEntity);
NANO_DEFINE_SCHEMA(OgtActivity);
NANO_DEFINE_SCHEMA(OgtActivities);
NANO_DEFINE_SCHEMA(Program);
