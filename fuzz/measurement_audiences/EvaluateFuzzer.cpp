/*
 * Decodes the input as an audience definition and, when it decodes, validates it with a default
 * remote config. It then evaluates each event filter from the message's repeated field 2 against
 * one fixed parameter dictionary, once directly and once as a stored record. It also evaluates
 * each property filter from field 1 against four attribute values of different kinds. Every call
 * logs to a monitor that discards its messages.
 */
#include <cstddef>
#include <cstdint>

#include "measurement/audiences/MSRAudience.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace {

// The monitor log for every call below; it drops each message.
void quiet(const MSRMonitorMessage&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto audience = MSRPBAudience::initWithBuffer(data, size);
  if (!audience) return 0;
  const MSRMonitorLog log = quiet;
  platform::Error error;
  MSRValidateAudienceDefinition(*audience, {}, MSRAudienceRemoteConfig{}, &error, log);

  const platform::Value::Dict parameters{{"value", platform::Value(12)},
                                         {"price", platform::Value(3.25)},
                                         {"currency", platform::Value("EUR")},
                                         {"text", platform::Value("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!")}};
  for (const auto& filter : NANOMessageGetArray<MSRPBEventFilter>(*audience, 2).value_or(
           std::vector<std::shared_ptr<MSRPBEventFilter>>{})) {
    // A filter without field 1 is evaluated under "e". An empty field 1 stays empty for
    // evaluation, and only the aggregates name falls back to "e".
    const std::string name = NANOMessageGetString(*filter, 1).value_or("e");
    // When no aggregates can be built, both evaluations below receive a null aggregates pointer.
    auto aggregates = MSREventAggregates::initWithName(name.empty() ? "e" : name, 3, 1, 2, 0);
    MSREvaluateEventFilter(filter.get(), name, parameters, aggregates ? &*aggregates : nullptr, log);
    auto record = MSREventFilterFromMessage(1, *filter);
    MSREvaluateStoredEventFilter(record, parameters, aggregates ? &*aggregates : nullptr, log);
  }
  const platform::Value values[] = {platform::Value("42"), platform::Value(std::int64_t{-7}), platform::Value(0.5),
                                    platform::Value("Hello")};
  for (const auto& filter : NANOMessageGetArray<MSRPBPropertyFilter>(*audience, 1).value_or(
           std::vector<std::shared_ptr<MSRPBPropertyFilter>>{})) {
    for (const auto& value : values) {
      // The attribute's name is the property filter's own field 1, or empty when absent, so the
      // filter is tested against the name it refers to.
      MSRDatabaseUserAttribute property{"app", NANOMessageGetString(*filter, 1).value_or(""), value, 0};
      MSREvaluatePropertyFilter(filter.get(), &property, log);
    }
  }
  return 0;
}
