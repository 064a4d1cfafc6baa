// Experiments and snapshots: the message round trip read back by its schema, the checks, copies, lookups.
#include <gtest/gtest.h>

#include "ExperimentsFixture.h"
#include "platform/dispatch/Simulation.h"

namespace {

using namespace experimentstest;
using platform::Value;

TEST(ExperimentSnapshot, MessageRoundTripKeepsNameIdentifiersAndFlags) {
  MonitorRecorder monitor;
  auto original = snapshot("sdk", {{0, {{"rollout", Value(std::int64_t{1})}}},
                                   {7, {{"color", Value("blue")}, {"ratio", Value(0.25)}}}});
  ASSERT_TRUE(original);
  auto proto = original->proto();
  auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decodedSnapshot(*bytes),
            "sdk_name: \"sdk\"\n"
            "experiments {\n  experiment_id: 0\n  flags {\n    name: \"rollout\"\n    int_value: 1\n  }\n}\n"
            "experiments {\n  experiment_id: 7\n  flags {\n    name: \"color\"\n    string_value: \"blue\"\n  }\n"
            "  flags {\n    name: \"ratio\"\n    double_value: 0.25\n  }\n}\n");
  // The buffer is parsed into a fresh MSRPBSnapshot before conversion, so the rebuilt object comes
  // only from the encoded bytes and not from the message the original produced.
  auto back = MSRESnapshot::initWithProtobuf(*MSRPBSnapshot::initWithBuffer(bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SDKName(), "sdk");
  EXPECT_EQ(contentOf(*back), contentOf(*original));

  // An experiment message without an identifier is the launched experiment.
  auto bare = MSRPBExperiment::initWithMessageInfo();
  // Field 1 holds the flag list and field 0, the identifier, is left unset; the same field numbers
  // are used for the bad experiment further down.
  NANOMessageSetArray(*bare, 1, MSREFlagList{flag("f", Value("v"))});
  EXPECT_EQ(MSREExperiment::initWithProtobuf(*bare)->experimentID(), 0);
}

// Each refusal is expected to leave a monitor line with its own code, which the recorder collects
// for has().
TEST(ExperimentSnapshot, RefusedInputsAreLoggedAndChangeNothing) {
  MonitorRecorder monitor;
  auto nameless = MSRPBFlag::initWithMessageInfo();
  // The flag gets only a value in field 1 and no name, and it serves as the nameless input in
  // every check below.
  NANOMessageSetInt64(*nameless, 1, 3);

  EXPECT_FALSE(MSRESnapshot::initWithSDKName("", {}));
  EXPECT_TRUE(monitor.has(840000));
  // A single nameless flag makes the whole experiment construction fail; the flag is not just
  // dropped.
  EXPECT_FALSE(MSREExperiment::initWithExperimentID(4, {nameless}));
  EXPECT_TRUE(monitor.has(870006));

  auto experiment = MSREExperiment::initWithExperimentID(4, {flag("a", Value(std::int64_t{1})),
                                                            flag("a", Value(std::int64_t{2}))});
  ASSERT_EQ(experiment->flags().size(), 1u);  // the later of two equal names wins
  EXPECT_EQ(*MSRPBFlagGetValue(experiment->flagWithName("a")), Value(std::int64_t{2}));
  // Neither call adds anything: a null flag and a nameless flag are both refused, so the count
  // below stays at one.
  experiment->addFlag(nullptr);
  experiment->addFlag(nameless);
  EXPECT_TRUE(monitor.has(870004));
  EXPECT_FALSE(experiment->flagWithName(""));
  EXPECT_TRUE(monitor.has(870007));
  EXPECT_EQ(experiment->flags().size(), 1u);

  auto empty = MSRESnapshot::initWithSDKName("sdk", {});
  // A null flag does not create experiment 3 either, so the snapshot stays without experiments.
  empty->addFlag(nullptr, 3);
  EXPECT_TRUE(monitor.has(840004));
  EXPECT_TRUE(empty->experiments().empty());
  EXPECT_FALSE(empty->flagByName("a"));

  // A message without a name gives nothing; experiments that fail to convert are left out.
  auto message = MSRPBSnapshot::initWithMessageInfo();
  auto badExperiment = MSRPBExperiment::initWithMessageInfo();
  // Identifier 9 is set in field 0, but the only flag is nameless, so this experiment cannot
  // convert.
  NANOMessageSetInt32(*badExperiment, 0, 9);
  NANOMessageSetArray(*badExperiment, 1, MSREFlagList{nameless});
  NANOMessageSetArray(*message, 1, std::vector<std::shared_ptr<MSRPBExperiment>>{badExperiment});
  // Without field 0, the SDK name, the conversion of the whole snapshot fails even though an
  // experiment list is present.
  EXPECT_FALSE(MSRESnapshot::initWithProtobuf(*message));
  NANOMessageSetString(*message, 0, std::string("sdk"));
  // With the name set, the conversion succeeds and the experiment that could not convert is simply
  // absent.
  auto converted = MSRESnapshot::initWithProtobuf(*message);
  ASSERT_TRUE(converted);
  EXPECT_TRUE(converted->experiments().empty());
}

TEST(ExperimentSnapshot, CopyDropsTheMarkAndTakesTheTimeOfCopyingAndLookupsAreOrdered) {
  // The simulated clock starts at 1'800'000'000 seconds, so timestamps can be compared exactly.
  platform::dispatch::Simulation simulation(1'800'000'000.0);
  auto original = snapshot("sdk", {{9, {{"f", Value("nine")}}}, {3, {{"f", Value("three")}}}});
  original->setManuallyActivated(true);
  EXPECT_DOUBLE_EQ(original->timestamp(), 1'800'000'000.0);
  simulation.advance(60);
  // After the 60 s advance, the copy records 1'800'000'060 while the original keeps its creation
  // time; the manual-activation mark is not carried over.
  auto copy = original->copy();
  EXPECT_FALSE(copy->manuallyActivated());
  EXPECT_DOUBLE_EQ(copy->timestamp(), 1'800'000'060.0);
  EXPECT_EQ(contentOf(*copy), contentOf(*original));
  // Two experiments with one flag name: the lower identifier answers, every time.
  EXPECT_EQ(*MSRPBFlagGetValue(copy->flagByName("f")), Value("three"));

  // Added flags merge into experiment 3 by name: "f" is replaced with "new" and "g" joins it,
  // while experiment 9 keeps its own "f".
  copy->addFlags({flag("g", Value(std::int64_t{5})), flag("f", Value("new"))}, 3);
  // Identifier 11 is not present yet, so adding a flag to it creates a new experiment holding only
  // "h".
  copy->addFlag(flag("h", Value(1.5)), 11);
  EXPECT_EQ(contentOf(*copy), (SnapshotContent{{3, {{"f", Value("new")}, {"g", Value(std::int64_t{5})}}},
                                         {9, {{"f", Value("nine")}}},
                                         {11, {{"h", Value(1.5)}}}}));
}

}  // namespace
