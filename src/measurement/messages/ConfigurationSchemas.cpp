// Schemas of the measurement configuration and the audience definitions it carries.
#include "measurement/messages/ConfigurationCoding.h"
#include "measurement/messages/NANOMessages.h"
#include "measurement/messages/NANOSchemaBuilder.h"

using namespace nano_field;

namespace {

// Each entry gives the name, field number, kind and nested schema. The nested schema is set only
// for the message and messages kinds and is nullptr otherwise. The N in nano_fields<N> equals the
// number of entries, here 2.
constexpr auto SettingFields = nano_fields<2>({{
    {"name", 1, string, nullptr},
    {"value", 2, string, nullptr},
}});
constexpr auto EventConfigFields = nano_fields<4>({{
    {"name", 1, string, nullptr},
    {"is_blocklisted", 2, boolean, nullptr},
    {"is_custom_conversion", 3, boolean, nullptr},
    {"sampling_rate", 4, int32, nullptr},
}});
constexpr auto RegionFields = nano_fields<2>({{
    {"field_1", 1, string, nullptr},
    {"field_2", 2, string, nullptr},
}});
// opt_out_regions takes the address of NANORegionSchema, though Region's own definition line comes
// later in this file.
constexpr auto DataControlFields = nano_fields<3>({{
    {"name", 1, string, nullptr},
    {"opt_out_regions", 2, messages, &NANORegionSchema},
    {"field_3", 3, boolean, nullptr},
}});
// comparison_type is listed as enumeration, and the three comparison values as string, matching
// NANO_ENUM and NANO_STRING in NANONumberFilterTable.
constexpr auto NumberFilterFields = nano_fields<5>({{
    {"comparison_type", 1, enumeration, nullptr},
    {"match_as_float", 2, boolean, nullptr},
    {"comparison_value", 3, string, nullptr},
    {"min_comparison_value", 4, string, nullptr},
    {"max_comparison_value", 5, string, nullptr},
}});
// expression_list uses the strings kind, the list counterpart of string, to match
// NANO_REPEATED_STRING.
constexpr auto StringFilterFields = nano_fields<4>({{
    {"match_type", 1, enumeration, nullptr},
    {"expression", 2, string, nullptr},
    {"case_sensitive", 3, boolean, nullptr},
    {"expression_list", 4, strings, nullptr},
}});
// message marks a single nested message and messages marks a list. Both string_filter and
// number_filter are single, so each names one schema.
constexpr auto FilterFields = nano_fields<4>({{
    {"string_filter", 1, message, &NANOStringFilterSchema},
    {"number_filter", 2, message, &NANONumberFilterSchema},
    {"complement", 3, boolean, nullptr},
    {"param_name", 4, string, nullptr},
}});
constexpr auto PropertyFilterFields = nano_fields<6>({{
    {"filter_id", 1, int32, nullptr},
    {"property_name", 2, string, nullptr},
    {"filter", 3, message, &NANOFilterSchema},
    {"dynamic", 4, boolean, nullptr},
    {"sequence", 5, boolean, nullptr},
    {"session_scoped", 6, boolean, nullptr},
}});
// filters is a list of NANOFilterSchema, while event_count_filter is a single
// NANONumberFilterSchema. This gives eight entries, and numbers 6 to 8 repeat the flag names that
// PropertyFilterFields numbers 4 to 6.
constexpr auto EventFilterFields = nano_fields<8>({{
    {"filter_id", 1, int32, nullptr},
    {"event_name", 2, string, nullptr},
    {"filters", 3, messages, &NANOFilterSchema},
    {"field_4", 4, boolean, nullptr},
    {"event_count_filter", 5, message, &NANONumberFilterSchema},
    {"dynamic", 6, boolean, nullptr},
    {"sequence", 7, boolean, nullptr},
    {"session_scoped", 8, boolean, nullptr},
}});
constexpr auto AudienceFields = nano_fields<5>({{
    {"audience_id", 1, int32, nullptr},
    {"property_filters", 2, messages, &NANOPropertyFilterSchema},
    {"event_filters", 3, messages, &NANOEventFilterSchema},
    {"field_4", 4, boolean, nullptr},
    {"field_5", 5, boolean, nullptr},
}});
// field_8 appears as a plain boolean with nullptr; its false default is attached only in
// NANOMeasurementConfigTable.
constexpr auto MeasurementConfigFields = nano_fields<11>({{
    {"version", 1, int64, nullptr},
    {"app_id", 2, string, nullptr},
    {"field_3", 3, int32, nullptr},
    {"settings", 4, messages, &NANOSettingSchema},
    {"event_config", 5, messages, &NANOEventConfigSchema},
    {"audiences", 6, messages, &NANOAudienceSchema},
    {"dadav_app_id", 7, string, nullptr},
    {"field_8", 8, boolean, nullptr},
    {"dynamic_event_editing", 9, messages, &NANOProgramSchema},
    {"data_controls", 10, messages, &NANODataControlSchema},
    {"upload_subdomain", 11, string, nullptr},
}});

} // namespace

// Each stem here matches a Fields list above, and the lists refer to the results as
// NANO<stem>Schema, for example &NANORegionSchema in DataControlFields.
NANO_DEFINE_SCHEMA(Setting);
NANO_DEFINE_SCHEMA(EventConfig);
NANO_DEFINE_SCHEMA(Region);
NANO_DEFINE_SCHEMA(DataControl);
NANO_DEFINE_SCHEMA(NumberFilter);
NANO_DEFINE_SCHEMA(StringFilter);
NANO_DEFINE_SCHEMA(Filter);
NANO_DEFINE_SCHEMA(PropertyFilter);
NANO_DEFINE_SCHEMA(EventFilter);
NANO_DEFINE_SCHEMA(Audience);
NANO_DEFINE_SCHEMA(MeasurementConfig);
