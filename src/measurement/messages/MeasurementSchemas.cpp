// Schemas of the upload payload and of the audience results that bundles carry. The runtime index of each
// field is its position in these lists; in MeasurementBundle it differs from the field-number order.
#include "measurement/messages/MeasurementCoding.h"
#include "measurement/messages/NANOMessages.h"
#include "measurement/messages/NANOSchemaBuilder.h"

using namespace nano_field;

namespace {

// Entries give name, field number, kind and, for nested messages, the element schema. The template
// argument is the entry count.
constexpr auto DynamicFilterResultTimestampFields = nano_fields<2>({{
    {"filter_id", 1, int32, nullptr},
    {"eval_timestamp", 2, int64, nullptr},
}});
// Field 2 here has kind int64s where the dynamic variant has int64. The field numbers and names
// otherwise match.
constexpr auto SequenceFilterResultTimestampFields = nano_fields<2>({{
    {"filter_id", 1, int32, nullptr},
    {"eval_timestamps", 2, int64s, nullptr},
}});
// Both timestamp schemas are nested here as messages entries. ResultData is itself nested twice
// below, as current_data and previous_data, through the same schema pointer.
constexpr auto ResultDataFields = nano_fields<4>({{
    {"status", 1, uint64s, nullptr},
    {"results", 2, uint64s, nullptr},
    {"dynamic_filter_timestamps", 3, messages, &NANODynamicFilterResultTimestampSchema},
    {"sequence_filter_timestamps", 4, messages, &NANOSequenceFilterResultTimestampSchema},
}});
// Fields 2 and 3 both use kind message with NANOResultDataSchema, so each carries a full
// ResultData. The list order equals the field-number order, so index equals number minus one in
// this message.
constexpr auto AudienceLeafFilterResultFields = nano_fields<4>({{
    {"audience_id", 1, int32, nullptr},
    {"current_data", 2, message, &NANOResultDataSchema},
    {"previous_data", 3, message, &NANOResultDataSchema},
    {"new_audience", 4, boolean, nullptr},
}});
// param_value points back at NANOEventParamSchema, so the schema is recursive: one schema object
// describes every nesting level of a parameter.
constexpr auto EventParamFields = nano_fields<6>({{
    {"name", 1, string, nullptr},
    {"string_value", 2, string, nullptr},
    {"int_value", 3, int64, nullptr},
    {"float_value", 4, floating, nullptr},
    {"double_value", 5, dbl, nullptr},
    {"param_value", 6, messages, &NANOEventParamSchema},
}});
// params comes first at index 0, whereas EventParam puts name first. Code that works by index must
// use these positions: name is index 1 and timestamp_millis is index 2.
constexpr auto EventFields = nano_fields<5>({{
    {"params", 1, messages, &NANOEventParamSchema},
    {"name", 2, string, nullptr},
    {"timestamp_millis", 3, int64, nullptr},
    {"previous_timestamp_millis", 4, int64, nullptr},
    {"field_5", 5, int32, nullptr},
}});
// set_timestamp_millis is field 1 and name is field 2 here. That is the reverse of EventParam,
// where name is field 1.
constexpr auto UserAttributeFields = nano_fields<6>({{
    {"set_timestamp_millis", 1, int64, nullptr},
    {"name", 2, string, nullptr},
    {"string_value", 3, string, nullptr},
    {"int_value", 4, int64, nullptr},
    {"float_value", 5, floating, nullptr},
    {"double_value", 6, dbl, nullptr},
}});
// Two entries sit out of number order: field 26 is at index 6, ahead of field 7 at index 7, and
// field 27 is at index 20, ahead of field 20 at index 21. Indices therefore can't be computed from
// field numbers and must be looked up here. Numbers not listed, such as 36 to 38, have no entry,
// and the template argument 46 matches the entry count.
constexpr auto MeasurementBundleFields = nano_fields<46>({{
    {"protocol_version", 1, int32, nullptr},
    {"events", 2, messages, &NANOEventSchema},
    {"user_attributes", 3, messages, &NANOUserAttributeSchema},
    {"upload_timestamp_millis", 4, int64, nullptr},
    {"start_timestamp_millis", 5, int64, nullptr},
    {"end_timestamp_millis", 6, int64, nullptr},
    {"previous_bundle_start_timestamp_millis", 26, int64, nullptr},
    {"previous_bundle_end_timestamp_millis", 7, int64, nullptr},
    {"platform", 8, string, nullptr},
    {"os_version", 9, string, nullptr},
    {"device_model", 10, string, nullptr},
    {"user_default_language", 11, string, nullptr},
    {"time_zone_offset_minutes", 12, int32, nullptr},
    {"install_source", 13, string, nullptr},
    {"app_id", 14, string, nullptr},
    {"field_15", 15, int64, nullptr},
    {"app_version", 16, string, nullptr},
    {"zez_version", 17, int64, nullptr},
    {"uploading_zez_version", 18, int64, nullptr},
    {"resettable_device_id", 19, string, nullptr},
    {"vendor_device_id", 27, string, nullptr},
    {"limited_ad_tracking", 20, boolean, nullptr},
    {"app_instance_id", 21, string, nullptr},
    {"field_22", 22, int64, nullptr},
    {"bundle_sequential_index", 23, int32, nullptr},
    {"monitoring_data", 24, string, nullptr},
    {"zez_app_id", 25, string, nullptr},
    {"field_28", 28, boolean, nullptr},
    {"audience_evaluation_results", 29, messages, &NANOAudienceLeafFilterResultSchema},
    {"dazozova_installation_id", 30, string, nullptr},
    {"app_version_major", 31, int32, nullptr},
    {"app_version_minor", 32, int32, nullptr},
    {"app_version_release", 33, int32, nullptr},
    {"field_34", 34, string, nullptr},
    {"config_version", 35, int64, nullptr},
    {"retry_counter", 39, int32, nullptr},
    {"dadav_app_id", 41, string, nullptr},
    {"experiment_ids", 45, uint32s, nullptr},
    {"checksum", 47, int64, nullptr},
    {"field_50", 50, string, nullptr},
    {"consent_signals", 52, string, nullptr},
    {"apple_consent_status", 53, enumeration, nullptr},
    {"field_55", 55, boolean, nullptr},
    {"session_stitching_token", 63, string, nullptr},
    {"redacted_fields", 64, strings, nullptr},
    {"ephemeral_app_instance_id", 65, string, nullptr},
}});
// A batch is only a repeated list of bundles under field 1. Through its nested entries, the bundle
// schema reaches every other schema in this file.
constexpr auto MeasurementBatchFields = nano_fields<1>({{
    {"bundles", 1, messages, &NANOMeasurementBundleSchema},
}});

} // namespace

// The entries above hold only the addresses of these schema objects. Each can therefore be
// referenced before it is defined here, so the order of definitions need not follow nesting.
NANO_DEFINE_SCHEMA(DynamicFilterResultTimestamp);
NANO_DEFINE_SCHEMA(SequenceFilterResultTimestamp);
NANO_DEFINE_SCHEMA(ResultData);
NANO_DEFINE_SCHEMA(AudienceLeafFilterResult);
NANO_DEFINE_SCHEMA(EventParam);
NANO_DEFINE_SCHEMA(Event);
NANO_DEFINE_SCHEMA(UserAttribute);
NANO_DEFINE_SCHEMA(MeasurementBundle);
NANO_DEFINE_SCHEMA(MeasurementBatch);
