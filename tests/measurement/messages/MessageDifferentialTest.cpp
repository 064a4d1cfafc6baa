// Cross-checks against libprotobuf on the mirror .proto: for random content of every measurement message our
// re-encoding of libprotobuf's bytes is byte-for-byte the same and libprotobuf reads ours back to the same
// content; messages built through the runtime's accessors encode to what libprotobuf makes of the same content.
#include "MessagesTestSupport.h"
#include "measurement_mirror.pb.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace msgtest {
namespace {

namespace gp = google::protobuf;
namespace mirror = measurement_mirror;

// Fills any libprotobuf message with random field values through reflection, drawing only from one
// seeded 64-bit Mersenne Twister. The same seed and the same descriptor therefore always give the
// same content, and a failing seed can be replayed by its number.
class RandomContent {
 public:
  explicit RandomContent(uint64_t seed) : rng_(seed) {}

  // Visits fields in descriptor order, and every draw depends on the draws before it, so changing
  // this order or the number of draws changes every later value for a seed. Repeated fields get 0
  // to 3 elements. Singular fields are set two times in three (below(3) != 0) and left unset
  // otherwise. Tracing depth from the test's 3: the top message fills its children at 2, they fill
  // theirs at 1, and those fill theirs at 0. Message fields of that last level are skipped, so
  // there are at most three nested levels below the top.
  void fill(gp::Message* message, int depth) {
    const gp::Descriptor* descriptor = message->GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const gp::FieldDescriptor* field = descriptor->field(i);
      bool nested = field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
      // Without this cut-off, message types that contain themselves, such as the entity's value
      // list in the configuration test, would recurse without end.
      if (nested && depth == 0) {
        continue;
      }
      if (field->is_repeated()) {
        // below(4) is 0 to 3, so a draw of 0 leaves the repeated field empty.
        for (uint64_t n = below(4); n > 0; --n) {
          add(message, field, depth);
        }
      } else if (below(3) != 0) {
        set(message, field, depth);
      }
    }
  }

 private:
  // Uniform over the closed range 0 to bound - 1; for example, below(3) yields 0, 1 or 2.
  uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_); }
  // One draw in three picks an edge value and the rest are raw 64-bit draws. Callers narrow the
  // result with static_cast, so only the low bits reach narrow fields: 0xFFFFFFFF becomes -1 as an
  // int32, 0x80 stays 128, and 0x7FFFFFFFFFFFFFFF as an int32 is also -1.
  uint64_t bits() {
    static constexpr uint64_t edges[] = {0, 1, 0x7F, 0x80, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF};
    return below(3) == 0 ? edges[below(std::size(edges))] : rng_();
  }
  // One draw in four is exactly 0.5; the others are uniform in [-1e9, 1e9). Float fields receive
  // this double narrowed to float.
  double real() { return below(4) == 0 ? 0.5 : std::uniform_real_distribution<double>(-1e9, 1e9)(rng_); }
  // Joins 0 to 5 pieces, so an empty string comes out whenever the first draw is 0. Some pieces
  // are multi-byte sequences, so byte length and piece count differ.
  std::string text() {
    static const char* pieces[] = {"a", "_ev", "app", "\xC3\xA9", "\xE2\x82\xAC", "0", " ", "macos"};
    std::string value;
    for (uint64_t n = below(6); n > 0; --n) {
      value += pieces[below(std::size(pieces))];
    }
    return value;
  }

  // Dispatches on the field's C++ type and narrows bits() to its width. Enum fields, among other
  // types, reach the default case and stay unset. MutableMessage marks the sub-message present
  // even if the recursive fill sets nothing in it, so empty nested messages also reach the wire.
  void set(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
    const gp::Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(message, field, static_cast<int32_t>(bits())); break;
    case gp::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(message, field, static_cast<int64_t>(bits())); break;
    case gp::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(message, field, static_cast<uint32_t>(bits())); break;
    case gp::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(message, field, bits()); break;
    case gp::FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(message, field, static_cast<float>(real())); break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(message, field, real()); break;
    case gp::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(message, field, below(2) == 1); break;
    case gp::FieldDescriptor::CPPTYPE_STRING: r->SetString(message, field, text()); break;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(r->MutableMessage(message, field), depth - 1); break;
    default: break;
    }
  }
  // Handles only the element types that occur as repeated fields in the schema. FAIL() records a
  // fatal failure and returns from add alone, so the test itself keeps running and can report
  // further mismatches.
  void add(gp::Message* message, const gp::FieldDescriptor* field, int depth) {
    const gp::Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT64: r->AddInt64(message, field, static_cast<int64_t>(bits())); break;
    case gp::FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(message, field, static_cast<uint32_t>(bits())); break;
    case gp::FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(message, field, bits()); break;
    case gp::FieldDescriptor::CPPTYPE_STRING: r->AddString(message, field, text()); break;
    case gp::FieldDescriptor::CPPTYPE_MESSAGE: fill(r->AddMessage(message, field), depth - 1); break;
    default: FAIL() << "no repeated field of this type in the schema: " << field->full_name();
    }
  }

  // The only state; every value drawn above comes from here in call order.
  std::mt19937_64 rng_;
};

// Finds the mirror type by its package-qualified name in the generated pool, and answers null when
// the name is unknown; the test asserts against that. The prototype belongs to the generated
// factory, and the test only calls New() on it to get instances it owns.
const gp::Message* prototypeOf(const char* name) {
  const gp::Descriptor* descriptor =
      gp::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("measurement_mirror.") + name);
  return descriptor != nullptr ? gp::MessageFactory::generated_factory()->GetPrototype(descriptor) : nullptr;
}

// Every message type, random content of up to three nesting levels.
TEST(MeasurementMessagesDifferential, RandomContentOfEveryMessageMatchesLibprotobufBothWays) {
  // Touch the generated file so its descriptors are in the pool.
  mirror::MeasurementBatch().GetDescriptor();
  // Sums the sizes of libprotobuf's encodings over all messages and seeds.
  size_t compared = 0;
// For each message name, runs 25 seeds. Each seed mixes the loop counter with sizeof the
// stringized name, which is the name length plus one, so names of different lengths get different
// streams. For example, for Flag sizeof is 5, giving seeds 5, 136 and 267 for the first three
// counters. libprotobuf's bytes must re-encode through our schema to the same hex, and libprotobuf
// must parse our bytes back to content equal under MessageDifferencer. Each ASSERT inside ends the
// whole test at the first failing message and seed.
#define NANO_CHECK_MESSAGE(Name)                                                                    \
  {                                                                                                 \
    const gp::Message* prototype = prototypeOf(#Name);                                              \
    ASSERT_NE(prototype, nullptr) << #Name;                                                         \
    for (uint64_t seed = 0; seed < 25; ++seed) {                                                    \
      std::unique_ptr<gp::Message> theirs(prototype->New());                                        \
      RandomContent(seed * 131 + sizeof(#Name)).fill(theirs.get(), 3);                              \
      Bytes expected = bytesOf(theirs->SerializeAsString());                                        \
      std::optional<Bytes> ours = reencode(NANO##Name##Schema, expected);                           \
      ASSERT_TRUE(ours.has_value()) << #Name << " seed " << seed;                                   \
      ASSERT_EQ(hex(*ours), hex(expected)) << #Name << " seed " << seed;                            \
      compared += expected.size();                                                                  \
      std::unique_ptr<gp::Message> back(prototype->New());                                          \
      ASSERT_TRUE(back->ParseFromArray(ours->data(), static_cast<int>(ours->size())));              \
      ASSERT_TRUE(gp::util::MessageDifferencer::Equals(*theirs, *back)) << #Name << " seed " << seed; \
    }                                                                                               \
  }
  // Expands the check once per name in the message list, which is the same list the layout test
  // counts. NANO##Name##Schema then names each message's schema.
  NANO_MEASUREMENT_MESSAGES(NANO_CHECK_MESSAGE)
#undef NANO_CHECK_MESSAGE
  EXPECT_GT(compared, 100000u); // the content is not trivially empty
}

// Parses protobuf text format into a mirror message. A parse failure is non-fatal and prints the
// text, and the message is still returned, so the caller's later comparisons fail as well.
template <class Mirror>
Mirror fromText(const std::string& text) {
  Mirror message;
  EXPECT_TRUE(gp::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// libprotobuf serializes fields in field-number order, while runtime indexes follow another order
// (in the bundle, index 20 is field 27 and index 21 is field 20). Equal hex therefore shows that
// our encoder also writes by field number. Parsing our bytes back then shows libprotobuf accepts
// them as the same content. ASSERT failures here return only from this helper.
template <class Mirror>
void expectSameAsLibprotobuf(const NANOMessageBase& ours, const std::string& text) {
  Mirror theirs = fromText<Mirror>(text);
  std::optional<Bytes> bytes = ours.protoBuffer();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(hex(*bytes), hex(bytesOf(theirs.SerializeAsString())));
  Mirror back;
  ASSERT_TRUE(back.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(theirs, back)) << back.DebugString();
}

// Index 0 is the name, index 1 the string value and index 2 the integer value, matching the text
// below. The string is always passed. A nullopt clears the field, as the runtime test shows, so
// params built without text carry no string_value.
std::shared_ptr<MSRPBEventParam> param(const char* name, std::optional<int64_t> number,
                                       std::optional<std::string> text = std::nullopt) {
  auto p = MSRPBEventParam::initWithMessageInfo();
  NANOMessageSetString(*p, 0, std::string(name));
  if (number) {
    NANOMessageSetInt64(*p, 2, *number);
  }
  NANOMessageSetString(*p, 1, text);
  return p;
}

// Builds a bundle through runtime indexes whose numbers differ from field numbers, as the trailing
// notes show. Index 5 of the items param nests two more params as param_value.
TEST(MeasurementMessagesDifferential, BundleWithEventsParamsAndAudienceResultsBuiltByIndex) {
  auto item = param("items", std::nullopt);
  NANOMessageSetArray(*item, 5, std::vector{param("item_id", std::nullopt, "sku-1"), param("quantity", 2)});
  auto event = MSRPBEvent::initWithMessageInfo();
  NANOMessageSetArray(*event, 0, std::vector{param("_o", std::nullopt, "app"), item});
  NANOMessageSetString(*event, 1, std::string("purchase"));
  NANOMessageSetInt64(*event, 2, 1700000000123);

  auto attribute = MSRPBUserAttribute::initWithMessageInfo();
  NANOMessageSetInt64(*attribute, 0, 1700000000000);
  NANOMessageSetString(*attribute, 1, std::string("_fot"));
  NANOMessageSetDouble(*attribute, 5, 2.5);

  auto data = MSRPBResultData::initWithMessageInfo();
  // The -1 goes into an unsigned 64-bit field and keeps all its bits, so the text expects
  // 18446744073709551615 for it.
  NANOMessageSetArray(*data, 0, platform::Value::Array{int64_t{5}, int64_t(-1)});
  NANOMessageSetArray(*data, 1, platform::Value::Array{int64_t{4}});
  auto result = MSRPBAudienceLeafFilterResult::initWithMessageInfo();
  NANOMessageSetInt32(*result, 0, 7);
  NANOMessageSetMessage(*result, 1, *data);
  NANOMessageSetBool(*result, 3, true);

  auto bundle = MSRPBMeasurementBundle::initWithMessageInfo();
  NANOMessageSetInt32(*bundle, 0, 1);
  NANOMessageSetArray(*bundle, 1, std::vector{event});
  NANOMessageSetArray(*bundle, 2, std::vector{attribute});
  NANOMessageSetInt64(*bundle, 6, 1699999999000);     // field 26
  NANOMessageSetString(*bundle, 8, std::string("linux"));
  NANOMessageSetInt32(*bundle, 12, -60);              // negative: ten bytes
  NANOMessageSetString(*bundle, 20, std::string("vendor"));  // field 27
  NANOMessageSetBool(*bundle, 21, false);             // field 20
  NANOMessageSetInt32(*bundle, 24, 3);                // field 23
  NANOMessageSetArray(*bundle, 28, std::vector{result});
  NANOMessageSetArray(*bundle, 37, platform::Value::Array{int64_t{101}, int64_t{102}, int64_t{103}});
  NANOMessageSetInt32(*bundle, 41, 3);                // enum, field 53
  NANOMessageSetArray(*bundle, 44, platform::Value::Array{"app_instance_id", "os_version"});
  auto batch = MSRPBMeasurementBatch::initWithMessageInfo();
  // The same bundle object is placed twice, so the expected text repeats its content verbatim.
  NANOMessageSetArray(*batch, 0, std::vector{bundle, bundle});

  // The order of fields in this text does not matter, because libprotobuf serializes by field
  // number; the text pins only the content.
  expectSameAsLibprotobuf<mirror::MeasurementBatch>(*batch, R"(
    bundles {
      protocol_version: 1
      events {
        params { name: "_o" string_value: "app" }
        params { name: "items" param_value { name: "item_id" string_value: "sku-1" }
                               param_value { name: "quantity" int_value: 2 } }
        name: "purchase" timestamp_millis: 1700000000123
      }
      user_attributes { set_timestamp_millis: 1700000000000 name: "_fot" double_value: 2.5 }
      platform: "linux" time_zone_offset_minutes: -60 limited_ad_tracking: false bundle_sequential_index: 3
      previous_bundle_start_timestamp_millis: 1699999999000 vendor_device_id: "vendor"
      audience_evaluation_results { audience_id: 7 current_data { status: 5 status: 18446744073709551615 results: 4 }
                                    new_audience: true }
      experiment_ids: 101 experiment_ids: 102 experiment_ids: 103
      apple_consent_status: 3
      redacted_fields: "app_instance_id" redacted_fields: "os_version"
    }
    bundles {
      protocol_version: 1
      events {
        params { name: "_o" string_value: "app" }
        params { name: "items" param_value { name: "item_id" string_value: "sku-1" }
                               param_value { name: "quantity" int_value: 2 } }
        name: "purchase" timestamp_millis: 1700000000123
      }
      user_attributes { set_timestamp_millis: 1700000000000 name: "_fot" double_value: 2.5 }
      platform: "linux" time_zone_offset_minutes: -60 limited_ad_tracking: false bundle_sequential_index: 3
      previous_bundle_start_timestamp_millis: 1699999999000 vendor_device_id: "vendor"
      audience_evaluation_results { audience_id: 7 current_data { status: 5 status: 18446744073709551615 results: 4 }
                                    new_audience: true }
      experiment_ids: 101 experiment_ids: 102 experiment_ids: 103
      apple_consent_status: 3
      redacted_fields: "app_instance_id" redacted_fields: "os_version"
    })");
}

// Index 0 is the type (an enum in the mirror, written as int32). Index 2, the opcode, is set only
// when one is given. Index 1, the argument list, is always set, and an empty vector yields no
// value entries, as in data { type: 3 } below.
std::shared_ptr<MSRPBRuntimeEntity> entity(uint32_t type, const char* opcode = nullptr,
                                           std::vector<std::shared_ptr<MSRPBRuntimeEntity>> arguments = {}) {
  auto e = MSRPBRuntimeEntity::initWithMessageInfo();
  NANOMessageSetInt32(*e, 0, static_cast<int32_t>(type));
  if (opcode != nullptr) {
    NANOMessageSetString(*e, 2, std::string(opcode));
  }
  NANOMessageSetArray(*e, 1, arguments);
  return e;
}

TEST(MeasurementMessagesDifferential, ConfigurationWithAudienceFiltersAndAProgramBuiltByIndex) {
  auto stringFilter = MSRPBStringFilter::initWithMessageInfo();
  NANOMessageSetInt32(*stringFilter, 0, 6);
  NANOMessageSetArray(*stringFilter, 3, platform::Value::Array{"a", "b"});
  auto filter = MSRPBFilter::initWithMessageInfo();
  NANOMessageSetMessage(*filter, 0, *stringFilter);
  NANOMessageSetString(*filter, 3, std::string("currency"));
  auto count = MSRPBNumberFilter::initWithMessageInfo();
  NANOMessageSetInt32(*count, 0, 4);
  NANOMessageSetString(*count, 3, std::string("1"));
  NANOMessageSetString(*count, 4, std::string("10"));
  auto eventFilter = MSRPBEventFilter::initWithMessageInfo();
  NANOMessageSetInt32(*eventFilter, 0, 2);
  NANOMessageSetString(*eventFilter, 1, std::string("purchase"));
  NANOMessageSetArray(*eventFilter, 2, std::vector{filter});
  NANOMessageSetMessage(*eventFilter, 4, *count);
  NANOMessageSetBool(*eventFilter, 5, true);
  NANOMessageSetBool(*eventFilter, 7, true);
  auto propertyFilter = MSRPBPropertyFilter::initWithMessageInfo();
  NANOMessageSetInt32(*propertyFilter, 0, 1);
  NANOMessageSetString(*propertyFilter, 1, std::string("tier"));
  NANOMessageSetMessage(*propertyFilter, 2, *filter);
  auto audience = MSRPBAudience::initWithMessageInfo();
  NANOMessageSetInt32(*audience, 0, 42);
  NANOMessageSetArray(*audience, 1, std::vector{propertyFilter});
  NANOMessageSetArray(*audience, 2, std::vector{eventFilter});

  auto number = entity(2);
  NANOMessageSetDouble(*number, 5, 0.5);
  auto text = entity(1);
  NANOMessageSetString(*text, 3, std::string("_ev"));
  auto program = MSRPBProgram::initWithMessageInfo();
  // The outer instruction has two values, and its second value nests one more entity, so the
  // encoder handles an entity inside an entity inside an entity.
  NANOMessageSetArray(*program, 0, std::vector{entity(4, "17", {text, entity(4, "3", {number})})});
  auto activity = MSRPBOgtActivity::initWithMessageInfo();
  NANOMessageSetString(*activity, 0, std::string("rule"));
  NANOMessageSetArray(*activity, 1, std::vector{entity(3)});
  auto activities = MSRPBOgtActivities::initWithMessageInfo();
  NANOMessageSetArray(*activities, 0, std::vector{activity});
  NANOMessageSetMessage(*program, 1, *activities);

  auto setting = MSRPBSetting::initWithMessageInfo();
  NANOMessageSetString(*setting, 0, std::string("measurement.upload.max_bundles"));
  NANOMessageSetString(*setting, 1, std::string("100"));
  auto control = MSRPBDataControl::initWithMessageInfo();
  NANOMessageSetString(*control, 0, std::string("os_version"));
  auto config = MSRPBMeasurementConfig::initWithMessageInfo();
  NANOMessageSetInt64(*config, 0, 1234);
  NANOMessageSetString(*config, 1, std::string("1:123:linux:abc"));
  NANOMessageSetArray(*config, 3, std::vector{setting});
  NANOMessageSetArray(*config, 5, std::vector{audience});
  // Set explicitly, so both sides emit field_8: false. This is the field whose table entry the
  // layout test checks against the one declared default.
  NANOMessageSetBool(*config, 7, false);
  NANOMessageSetArray(*config, 8, std::vector{program});
  NANOMessageSetArray(*config, 9, std::vector{control});
  NANOMessageSetString(*config, 10, std::string("eu"));

  expectSameAsLibprotobuf<mirror::MeasurementConfig>(*config, R"(
    version: 1234 app_id: "1:123:linux:abc"
    settings { name: "measurement.upload.max_bundles" value: "100" }
    audiences {
      audience_id: 42
      property_filters { filter_id: 1 property_name: "tier"
                         filter { string_filter { match_type: 6 expression_list: "a" expression_list: "b" }
                                  param_name: "currency" } }
      event_filters { filter_id: 2 event_name: "purchase"
                      filters { string_filter { match_type: 6 expression_list: "a" expression_list: "b" }
                                param_name: "currency" }
                      event_count_filter { comparison_type: 4 min_comparison_value: "1" max_comparison_value: "10" }
                      dynamic: true session_scoped: true }
    }
    field_8: false
    dynamic_event_editing {
      instructions { type: 4 opcode: "17"
                     value { type: 1 string_value: "_ev" }
                     value { type: 4 opcode: "3" value { type: 2 number_value: 0.5 } } }
      activity_data { activities { name: "rule" data { type: 3 } } }
    }
    data_controls { name: "os_version" }
    upload_subdomain: "eu")");
}

// The request goes from the accessors to libprotobuf. The response goes the other way:
// libprotobuf's bytes are read by initWithBuffer and walked with getters.
TEST(MeasurementMessagesDifferential, ExperimentRequestAndResponseBuiltByIndex) {
  auto app = MSRPBAppProperty::initWithMessageInfo();
  NANOMessageSetString(*app, 0, std::string("linux"));
  NANOMessageSetString(*app, 4, std::string("com.example.app"));
  NANOMessageSetBool(*app, 5, false);
  NANOMessageSetInt64(*app, 6, 10203);
  auto custom = MSRPBCustomProperty::initWithMessageInfo();
  NANOMessageSetString(*custom, 0, std::string("k"));
  NANOMessageSetString(*custom, 1, std::string("v"));
  auto client = MSRPBClientProperty::initWithMessageInfo();
  NANOMessageSetString(*client, 0, std::string("fiam"));
  NANOMessageSetString(*client, 1, std::string("key-fiam"));
  NANOMessageSetArray(*client, 4, std::vector{custom});
  auto request = MSRPBExperimentRequest::initWithMessageInfo();
  NANOMessageSetMessage(*request, 0, *app);
  NANOMessageSetArray(*request, 1, std::vector{client});
  expectSameAsLibprotobuf<mirror::ExperimentRequest>(*request, R"(
    app_property { platform: "linux" app_id: "com.example.app" is_from_app_store: false library_version: 10203 }
    client_properties { sdk_name: "fiam" client_id: "key-fiam" custom_properties { key: "k" value: "v" } })");

  mirror::ExperimentResponse theirs = fromText<mirror::ExperimentResponse>(R"(
    sdk_responses { sdk_name: "fiam" error_code: 2
                    snapshot { experiments { experiment_id: 9 flags { name: "f" double_value: 1.5 } } } })");
  // The test stops here if creation from the buffer answers null.
  auto response = MSRPBExperimentResponse::initWithBuffer(bytesOf(theirs.SerializeAsString()));
  ASSERT_NE(response, nullptr);
  auto responses = NANOMessageGetArray<MSRPBSdkResponse>(*response, 1);
  ASSERT_TRUE(responses && responses->size() == 1);
  // Index 1 of the sdk response is error_code, set to 2 in the text.
  EXPECT_EQ(NANOMessageGetInt32(*(*responses)[0], 1), 2);
  auto snapshot = NANOMessageGetMessage<MSRPBSnapshot>(*(*responses)[0], 2);
  ASSERT_NE(snapshot, nullptr);
  auto experiments = NANOMessageGetArray<MSRPBExperiment>(*snapshot, 1);
  ASSERT_TRUE(experiments && experiments->size() == 1);
  EXPECT_EQ(NANOMessageGetInt32(*(*experiments)[0], 0), 9);
  // The re-encoding must equal the original bytes, including the flags entry that no getter above
  // read, so nothing parsed is dropped.
  EXPECT_EQ(hex(*response->protoBuffer()), hex(bytesOf(theirs.SerializeAsString())));
}

// The mirror's packed message shares the experiment_ids field number with the bundle, so the
// bundle reads its three values at index 37 as int64; 4294967295 is the largest 32-bit unsigned
// value. The re-encoding must match the unpacked form, which means our encoder writes one entry
// per element.
TEST(MeasurementMessagesDifferential, PackedExperimentIdsDecodeAndReencodeUnpacked) {
  mirror::PackedExperimentIds packed = fromText<mirror::PackedExperimentIds>(
      "experiment_ids: 1 experiment_ids: 300 experiment_ids: 4294967295");
  auto bundle = MSRPBMeasurementBundle::initWithBuffer(bytesOf(packed.SerializeAsString()));
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(NANOMessageGetArray(*bundle, 37),
            (platform::Value::Array{int64_t{1}, int64_t{300}, int64_t{4294967295}}));
  mirror::MeasurementBundle unpacked =
      fromText<mirror::MeasurementBundle>("experiment_ids: 1 experiment_ids: 300 experiment_ids: 4294967295");
  EXPECT_EQ(hex(*bundle->protoBuffer()), hex(bytesOf(unpacked.SerializeAsString())));
}

} // namespace
} // namespace msgtest
