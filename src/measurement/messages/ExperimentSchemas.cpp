// Schemas of the experiment fetch request, its response and the snapshots it carries.
#include "measurement/messages/ExperimentCoding.h"
#include "measurement/messages/NANOMessages.h"
#include "measurement/messages/NANOSchemaBuilder.h"

using namespace nano_field;

namespace {

// Entries give the name, field number, kind and nested schema, with nullptr for every scalar. The
// template count, 7, equals the number of entries.
constexpr auto AppPropertyFields = nano_fields<7>({{
    {"platform", 1, string, nullptr},
    {"field_2", 2, string, nullptr},
    {"field_3", 3, string, nullptr},
    {"language", 4, string, nullptr},
    {"app_id", 5, string, nullptr},
    {"is_from_app_store", 6, boolean, nullptr},
    {"library_version", 7, int64, nullptr},
}});
constexpr auto CustomPropertyFields = nano_fields<2>({{
    {"key", 1, string, nullptr},
    {"value", 2, string, nullptr},
}});
constexpr auto ClientPropertyFields = nano_fields<5>({{
    {"sdk_name", 1, string, nullptr},
    {"client_id", 2, string, nullptr},
    {"sdk_version", 3, int64, nullptr},
    {"app_id", 4, string, nullptr},
    {"custom_properties", 5, messages, &NANOCustomPropertySchema},
}});
// app_property is a single nested message, and client_properties is a list, as in
// NANOExperimentRequestTable.
constexpr auto ExperimentRequestFields = nano_fields<2>({{
    {"app_property", 1, message, &NANOAppPropertySchema},
    {"client_properties", 2, messages, &NANOClientPropertySchema},
}});
// These positions, 0 for name up to 4 for bool_value, are the indices FlagIndex uses in
// MSRPBFlag.cpp. double_value has the dbl kind.
constexpr auto FlagFields = nano_fields<5>({{
    {"name", 1, string, nullptr},
    {"int_value", 2, int64, nullptr},
    {"string_value", 3, string, nullptr},
    {"double_value", 4, dbl, nullptr},
    {"bool_value", 5, boolean, nullptr},
}});
constexpr auto ExperimentFields = nano_fields<2>({{
    {"experiment_id", 1, int32, nullptr},
    {"flags", 2, messages, &NANOFlagSchema},
}});
constexpr auto SnapshotFields = nano_fields<2>({{
    {"sdk_name", 1, string, nullptr},
    {"experiments", 2, messages, &NANOExperimentSchema},
}});
constexpr auto SdkResponseFields = nano_fields<3>({{
    {"sdk_name", 1, string, nullptr},
    {"error_code", 2, enumeration, nullptr},
    {"snapshot", 3, message, &NANOSnapshotSchema},
}});
// Both lists lead to NANOSnapshotSchema, the second through SdkResponse's snapshot field.
constexpr auto ExperimentResponseFields = nano_fields<2>({{
    {"snapshots", 1, messages, &NANOSnapshotSchema},
    {"sdk_responses", 2, messages, &NANOSdkResponseSchema},
}});

} // namespace

// Each stem matches a Fields list above, and the lists refer to the results as NANO<stem>Schema.
NANO_DEFINE_SCHEMA(AppProperty);
NANO_DEFINE_SCHEMA(CustomProperty);
NANO_DEFINE_SCHEMA(ClientProperty);
NANO_DEFINE_SCHEMA(ExperimentRequest);
NANO_DEFINE_SCHEMA(Flag);
NANO_DEFINE_SCHEMA(Experiment);
NANO_DEFINE_SCHEMA(Snapshot);
NANO_DEFINE_SCHEMA(SdkResponse);
NANO_DEFINE_SCHEMA(ExperimentResponse);
