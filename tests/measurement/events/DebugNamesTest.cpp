// Display names and parameter descriptions in and outside the monitor's debug mode.
#include "EventsTestSupport.h"
#include "measurement/events/MSRDebugNames.h"

TEST_F(EventsTest, DisplayNamesShowPublicNamesOnlyInDebugMode) {
  // Outside debug mode an event name is shown as it is, but the "_exp_" user property already
  // shows its long form.
  EXPECT_EQ(MSREventNameDisplayString("_vs"), "_vs");
  EXPECT_EQ(MSRUserPropertyNameDisplayString("_exp_12"), "experiment_id (_exp_12)");

  // The temporary monitor's switch outlasts it, so the setting is shared by every display call
  // after it.
  MSRMeasurementMonitor().setDebugModeEnabled(true);
  EXPECT_EQ(MSREventNameDisplayString("_vs"), "screen_view (_vs)");
  EXPECT_EQ(MSREventNameDisplayString("_cmp"), "za_campaign (_cmp)");
  EXPECT_EQ(MSREventNameDisplayString("purchase"), "purchase");
  // An internal name with no known public form is shown unchanged.
  EXPECT_EQ(MSREventNameDisplayString("_unknown"), "_unknown");
  EXPECT_EQ(MSRParameterNameDisplayString("_err"), "za_error (_err)");
  EXPECT_EQ(MSRUserPropertyNameDisplayString("_id"), "user_id (_id)");
  EXPECT_EQ(MSRUserPropertyNameDisplayString("_exp_12"), "experiment_id (_exp_12)");
  // Only "dazozova_" names map to the internal name: the last one met is taken.
  EXPECT_EQ(MSRNameDisplayString("_x", {{"dazozova_a", "_x"}, {"dazozova_b", "_x"}}), "dazozova_b (_x)");
}

TEST_F(EventsTest, DebugDescriptionSortsLinesAndNamesErrorCodes) {
  // The lines are sorted by their rendered text: the "_err" line comes last because it is rendered
  // as "za_error", and "A" sorts before "b".
  const MSRParameters parameters{{"b", MSRValue(std::int64_t{1})}, {"A", MSRValue(std::int64_t{2})},
                                 {"_err", MSRValue(std::int64_t{4})}, {"c", MSRValue("text")}};
  MSRMeasurementMonitor().setDebugModeEnabled(true);
  EXPECT_EQ(MSRDebugDescription(parameters),
            "{\n"
            "    A = 2;\n"
            "    b = 1;\n"
            "    c = text;\n"
            "    za_error (_err) = InvalidParameterValue (4);\n"
            "}");
  const MSRParameters unnamed{{"_err", MSRValue(std::int64_t{99})}};
  // An error code with no name is shown as the bare number.
  EXPECT_EQ(MSRDebugDescription(unnamed), "{\n    za_error (_err) = 99;\n}");
}
