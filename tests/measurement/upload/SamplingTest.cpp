// The sampling pass as a table: rolls, rates, days and time-zone offsets against the events kept and the
// parameters they carry.
#include "UploadFixture.h"
#include "measurement/messages/NANOMessageAccessors.h"

namespace uploadtest {
namespace {

// One row of the sampling table. Each event in eventHours is a "tick" that draws the next value
// from rolls, and the row is checked against the rendered list of events the pass keeps.
struct SamplingCase {
  const char* label;
  int rate;                        // sampling rate of "tick"; 0 = none configured
  int offsetMinutes;               // account time-zone offset
  double lastBundledDaysAgo;       // "tick" last bundled that many days before the events; < 0 never
  std::vector<double> eventHours;  // hours after kStart of each "tick"
  // Consumed front to back by the fixture's randomBelow, one per draw. Once the list runs out
  // every draw answers 1, which loses at rate 4.
  std::vector<std::uint32_t> rolls;
  const char* expected;  // per kept event "h<hour>[ sr=N][ efs]" joined by ", "
};

// Gives gtest the label to print for a failing row in its messages.
void PrintTo(const SamplingCase& c, std::ostream* out) { *out << c.label; }

constexpr const char* kSamplingOn = "settings { name: \"measurement.event_sampling_enabled\" value: \"1\" }\n";

class SamplingTest : public UploadFixture, public ::testing::WithParamInterface<SamplingCase> {};

// Renders an event as its hour relative to kStart plus the two sampling markers, in the order the
// parameters are stored. Other parameters and unnamed ones are ignored.
std::string describe(const MSRPBEvent& event) {
  namespace e = msr_event_field;
  // The constant is kStart in seconds, and the timestamp is divided by 1000 because it is stored
  // in milliseconds. For example, 1699966800000 ms becomes 1699966800 s, which is 3600 s after
  // kStart and gives "h1". Integer division truncates toward zero, so only whole hours come out
  // exact when negative.
  std::string text = "h" + std::to_string((NANOMessageGetInt64(event, e::kTimestamp) / 1000 - 1'699'963'200) / 3600);
  // An event with no parameter array reads as an empty list, so it renders as its hour alone.
  for (const auto& param : NANOMessageGetArray<MSRPBEventParam>(event, e::kParams).value_or(
           std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    const std::string name = NANOMessageGetString(*param, e::kParamName).value_or("");
    if (name == "_sr") text += " sr=" + std::to_string(NANOMessageGetInt64(*param, e::kParamInt));
    if (name == "_efs") text += " efs";
  }
  return text;
}

TEST_P(SamplingTest, KeepsAndMarksEvents) {
  const SamplingCase& c = GetParam();
  std::string config = std::string("app_id: \"") + kAppID + "\"\n" + kSamplingOn;
  // With rate 0 no event_config is written, so "tick" has no sampling rate at all.
  if (c.rate != 0) config += "event_config { name: \"tick\" sampling_rate: " + std::to_string(c.rate) + " }\n";
  config += "settings { name: \"measurement.account.time_zone_offset_minutes\" value: \"" +
            std::to_string(c.offsetMinutes) + "\" }";
  applyConfig(config);
  makeUpload();
  // The stored day is the local day number of kStart minus the days-ago value. At offset -480,
  // kStart minus 28800 s is divided by 86400 and truncated, then 1 is subtracted. That gives the
  // local day before kStart's, which hour -5 (23:00 local) still falls on.
  if (c.lastBundledDaysAgo >= 0) {
    auto aggregates = MSREventAggregates::initWithName("tick", 1, 1, 1, kStart);
    aggregates->lastBundledDay = static_cast<std::int32_t>((kStart + c.offsetMinutes * 60.0) / 86400) -
                                 static_cast<std::int32_t>(c.lastBundledDaysAgo);
    ASSERT_TRUE(database_->updateEventAggregates(*aggregates).ok());
  } else {
    // "tick" still gets an aggregates row, but lastBundledDay is left as initWithName sets it.
    ASSERT_TRUE(database_->updateEventAggregates(*MSREventAggregates::initWithName("tick", 1, 1, 1, kStart)).ok());
  }
  MSRMeasurementUpload::Events events;
  for (double hour : c.eventHours) {
    events.push_back(MSRProtoEventFromEvent(MSRDatabaseEvent{"app", "tick", kStart + hour * 3600, 0, {}}));
  }
  // This event is added after the ticks and appears in no expected string, so every row also
  // checks that the pass drops it.
  events.push_back(MSRProtoEventFromEvent(MSRDatabaseEvent{"app", "", kStart, 0, {}}));  // nameless: dropped
  // The rolls are set only after makeUpload, because randomBelow reads rolls_ when it is called,
  // not when it is built.
  rolls_ = c.rolls;

  std::optional<MSRMeasurementUpload::Events> kept;
  // onWorker runs the pass and everything it queued, so kept has been assigned before the
  // assertion unless the pass never ran.
  onWorker([&] { kept = upload_->sampleEvents(events, nullptr); });
  ASSERT_TRUE(kept);
  std::string text;
  for (const auto& event : *kept) text += (text.empty() ? "" : ", ") + describe(*event);
  EXPECT_EQ(text, c.expected);
}

// A roll of 0 wins and a nonzero roll loses. In "lost rolls…" the rolls 1, 0, 2 fall on hours 0,
// 1, 2, so only h1 survives, and it carries sr=4. On a new local day the first tick is kept
// whatever its roll and is marked efs, while the later ones are still sampled.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingTest,
    ::testing::Values(
        SamplingCase{"no rate: all kept", 0, 0, 0, {0, 1}, {}, "h0, h1"},
        SamplingCase{"rate 1 never samples", 1, 0, 0, {0, 1}, {}, "h0, h1"},
        SamplingCase{"won rolls carry the rate", 4, 0, 0, {0, 1}, {0, 0}, "h0 sr=4, h1 sr=4"},
        SamplingCase{"lost rolls on a bundled day are dropped", 4, 0, 0, {0, 1, 2}, {1, 0, 2}, "h1 sr=4"},
        SamplingCase{"first of a new day is exempt", 4, 0, 1, {0, 1}, {3, 3}, "h0 sr=4 efs"},
        SamplingCase{"never bundled: previous time (0) is another day", 4, 0, -1, {0, 1}, {3, 3}, "h0 sr=4 efs"},
        // At -480 minutes 07:00 UTC (hour -5) is 23:00 local, still the day last bundled, and 09:00 UTC
        // (hour -3) is 01:00 local, a new day.
        SamplingCase{"offset moves the day", 4, -480, 1, {-5, -3}, {3, 3}, "h-3 sr=4 efs"}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) {
      // gtest only accepts letters, digits and underscores in parameter names, so every other
      // character becomes '_'. For example, "no rate: all kept" becomes "no_rate__all_kept".
      // Labels must stay distinct after this mapping.
      std::string name;
      for (const char* p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The event arrives with its own _sr of 99 and a winning roll. The pass keeps that value instead
// of writing 4, and the monitor records code 23156.
TEST_F(UploadFixture, SamplingKeepsAParameterThatIsAlreadyThere) {
  applyConfig(std::string("app_id: \"") + kAppID + "\"\n" + kSamplingOn + "event_config { name: \"tick\" sampling_rate: 4 }");
  makeUpload();
  auto event = MSRProtoEventFromEvent(
      MSRDatabaseEvent{"app", "tick", kStart, 0, {{"_sr", platform::Value(std::int64_t{99})}}});
  rolls_ = {0};
  std::optional<MSRMeasurementUpload::Events> kept;
  onWorker([&] { kept = upload_->sampleEvents({event}, nullptr); });
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_EQ(describe(*kept->front()), "h0 sr=99");
  EXPECT_TRUE(logged(23156));
}

}  // namespace
}  // namespace uploadtest
