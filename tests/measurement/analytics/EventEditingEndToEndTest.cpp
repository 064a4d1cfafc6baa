// Event editing in the running engine: the measurement configuration, encoded by protoc, carries an
// editing program; once the engine applied it, a logged event arrives in the uploaded bundle edited (with
// values the program read from its host modules) and followed by the event the program created. Programs
// that loop forever or grow memory without bound are stopped by their budget: those events arrive
// unedited, and the engine's line about the failed editing is in the sampled diagnostics of a bundle. A rule
// that makes thousands of quick regex matches for one event is within its budget and edits the event.
#include <atomic>
#include <memory>

#include "ScriptTestSupport.h"
#include "TlsServiceFixture.h"
#include "measurement/core/EncodedConfig.h"
#include "measurement/script-runtime/MSRPEventEditing.h"

namespace analyticstest {
namespace {

using namespace script_test;
using platform::Value;
using testsupport::HttpResponse;

E eventName() { return Method(Var("e"), "getEventName"); }
E named(const std::string& name) { return Op("20", eventName(), S(name)); }
E forever(E body) { return Op("42", B(true), N(0), B(false), List(std::move(body))); }

// Edits "level_up" (adds "edited_by" = the platform from "internal.appMetadata", ":", and the setting
// "measurement.editing_marker" from "internal.remoteConfig"), spins on "spin", doubles a string on "grow";
// on "tagged" matches a pattern 5000 times (quick matches are bounded by the budget only) and adds
// "matches" = how many found; creates "level_up_echo" after each "level_up".
std::string programText() {
  E edit = rule("edit", 1,
                {Declare("meta"), Declare("settings"), Declare("text"), Declare("i"), Declare("found"),
                 Assign("meta", Op("require", S("internal.appMetadata"))),
                 Assign("settings", Op("require", S("internal.remoteConfig"))),
                 Op("22", named("level_up"),
                    List(Method(Var("e"), "setParamValue", S("edited_by"),
                                Op("0", Op("0", Op("16", Op("meta"), S("platform")), S(":")),
                                   Method(Var("settings"), "getValue", S("measurement.editing_marker"), S("unset")))))),
                 Op("22", named("spin"), List(forever(N(0)))),
                 Op("22", named("tagged"),
                    List(Assign("i", N(0)), Assign("found", N(0)),
                         Op("42", Op("23", Var("i"), N(5000)), Assign("i", Op("0", Var("i"), N(1))), B(false),
                            List(Op("22", Op("21", Method(S("item-42"), "match", S("[0-9]+")), Null()),
                                    List(Assign("found", Op("0", Var("found"), N(1))))))),
                         Method(Var("e"), "setParamValue", S("matches"), Var("found")))),
                 Op("22", named("grow"),
                    List(Assign("text", S("grow")), forever(Assign("text", Op("0", Var("text"), Var("text")))))),
                 Op("36", N(1))});
  E create = rule("create", 1,
                  {Declare("log"), Assign("log", Op("require", S("internal.eventLogger"))),
                   Op("22", named("level_up"),
                      List(Op("log", S("level_up_echo"), Method(Var("e"), "getTimestamp"),
                              Op("8", S("source"), S("rule")))))});
  return "dynamic_event_editing { " + editingProgramText({edit, create}) + " }";
}

// The configuration, encoded by protoc. A sample period of 0 puts the sampled diagnostics into every bundle.
std::string configurationBytes() {
  return measurementtest::encodeConfigText(
      std::string("version: 3\napp_id: \"") + kAppID +
      "\"\nsettings { name: \"measurement.editing_marker\" value: \"from-config\" }\n"
      "settings { name: \"measurement.monitoring.sample_period_millis\" value: \"0\" }\n" +
      programText());
}

class EventEditingEndToEndTest : public TlsServiceFixture {
 protected:
  // Serves that configuration until switched to the other one.
  void serveConfiguration(const std::string& first, const std::string& later = "") {
    server_.setHandler([switched = servingLater_, first, later](const testsupport::HttpRequest& request) {
      if (request.path.rfind("/config/app/", 0) == 0) {
        return HttpResponse::text(200, *switched ? later : first, "application/x-protobuf");
      }
      return HttpResponse::text(204, "");
    });
  }
  std::shared_ptr<std::atomic<bool>> servingLater_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EventEditingEndToEndTest, TheConfigurationsProgramEditsAndCreatesEventsAndItsBudgetStopsRunawayRules) {
  const std::string configuration = configurationBytes();
  ASSERT_FALSE(configuration.empty());
  server_.setHandler([configuration](const testsupport::HttpRequest& request) {
    if (request.path.rfind("/config/app/", 0) == 0) {
      HttpResponse response = HttpResponse::text(200, configuration, "application/x-protobuf");
      return response;
    }
    return HttpResponse::text(204, "");
  });
  configureApp();
  ASSERT_TRUE(waitUntil([] { return MSRMeasurement::remoteConfig()->eventEditing() != nullptr; }))
      << server_.requestCount() << " requests";

  RIZOderozuri::logEventWithName("level_up", Value::Dict{{"level", Value(7)}});
  RIZOderozuri::logEventWithName("spin", Value::Dict{{"round", Value(1)}});
  RIZOderozuri::logEventWithName("grow", Value::Dict{{"round", Value(2)}});
  RIZOderozuri::logEventWithName("tagged", Value::Dict{{"round", Value(3)}});
  std::string batches = batchesWithEvents({"grow", "tagged"});
  const auto names = eventNames(batches);
  const auto first = [&](const std::string& name) { return std::find(names.begin(), names.end(), name); };
  ASSERT_TRUE(first("grow") != names.end() && first("tagged") != names.end()) << batches;

  // The edited event carries the values the program read from its modules; the created one follows it.
  ASSERT_NE(first("level_up"), names.end()) << batches;
  ASSERT_NE(first("level_up_echo"), names.end()) << batches;
  EXPECT_GT(first("level_up_echo"), first("level_up"));
  EXPECT_TRUE(hasLines(lastEventNamed(batches, "level_up")->text,
                       "params {\n  name: \"edited_by\"\n  string_value: \"linux:from-config\""))
      << batches;
  EXPECT_TRUE(hasLines(lastEventNamed(batches, "level_up_echo")->text,
                       "params {\n  name: \"source\"\n  string_value: \"rule\""))
      << batches;
  // Five thousand quick matches in one event are well within its budget.
  EXPECT_TRUE(hasLines(lastEventNamed(batches, "tagged")->text, "params {\n  name: \"matches\"\n  double_value: 5000"))
      << batches;
  // The runaway rules were stopped: both events arrived as logged, and only once each.
  EXPECT_NE(first("spin"), names.end()) << batches;
  EXPECT_EQ(batches.find("\"spin\""), batches.rfind("\"spin\"")) << batches;
  EXPECT_EQ(batches.find("\"grow\""), batches.rfind("\"grow\"")) << batches;
  EXPECT_EQ(batches.find("\"edited_by\""), batches.rfind("\"edited_by\"")) << batches;
  // Every bundle carries one diagnostics line sampled out of all those since the bundle before; another line
  // may win a round, so this takes as many rounds as it needs.
  bool sampled = false;
  for (int round = 0; round < 60 && !sampled; ++round) {
    const std::string marker = "round-" + std::to_string(round);
    RIZOderozuri::logEventWithName("spin", Value::Dict{{"round", Value(marker)}});
    ASSERT_TRUE(waitUntil([&] {
      batches = uploadedBatches();
      return hasLines(batches, "      name: \"round\"\n      string_value: \"" + marker + "\"");
    })) << batches;
    for (const auto& line : testsupport::stringFields(batches, "monitoring_data")) {
      sampled = sampled || line.find("1E_90600:Event editing failed. Event name") != std::string::npos;
    }
  }
  EXPECT_TRUE(sampled) << batches;
}

// A reset of the analytics data throws the configuration away but keeps its editing program: an event logged
// after the reset is still edited, although the configuration fetched again carries no program.
TEST_F(EventEditingEndToEndTest, EventsLoggedAfterAResetAreStillEdited) {
  const std::string configuration = configurationBytes();
  const std::string withoutProgram = measurementtest::encodeConfigText(
      std::string("version: 4\napp_id: \"") + kAppID +
      "\"\nsettings { name: \"measurement.editing_marker\" value: \"after-reset\" }\n");
  ASSERT_FALSE(configuration.empty());
  ASSERT_FALSE(withoutProgram.empty());
  serveConfiguration(configuration, withoutProgram);
  configureApp();
  ASSERT_TRUE(waitUntil([] { return MSRMeasurement::remoteConfig()->eventEditing() != nullptr; }))
      << server_.requestCount() << " requests";
  *servingLater_ = true;

  RIZOderozuri::resetAnalyticsData();
  simulation_.runUntilIdle();
  RIZOderozuri::logEventWithName("level_up", Value::Dict{{"level", Value(8)}});
  const std::string batches = batchesWithEvents({"level_up_echo"});
  ASSERT_TRUE(lastEventNamed(batches, "level_up_echo")) << batches;
  // No event was logged before the reset: the edit is the kept program's work.
  const auto levelUp = lastEventNamed(batches, "level_up");
  ASSERT_TRUE(levelUp) << batches;
  EXPECT_TRUE(hasLines(levelUp->text, "params {\n  name: \"edited_by\"")) << levelUp->text;
}

}  // namespace
}  // namespace analyticstest
