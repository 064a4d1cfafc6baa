// Ad exposure periods on the dispatch simulation's virtual clock, driven by small scripts of steps.
#include <gtest/gtest.h>

#include <sstream>

#include "measurement/reporters/MSRAdExposureReporter.h"
#include "measurement/reporters/RecordingLinks.h"
#include "measurement/core/RecordingMonitor.h"
#include "platform/dispatch/Simulation.h"

namespace {

struct Case {
  const char* script;  // steps separated by ";"
  std::vector<std::string> events;  // "name id ms", "|" where the script says "mark"
  std::vector<std::int64_t> codes;  // each must have been logged
};
// Lets gtest name each parameter by its script instead of by its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.script << '"'; }

class AdExposureReporterTest : public ::testing::TestWithParam<Case> {
 protected:
  platform::dispatch::Simulation simulation_;
  platform::notifications::NotificationCenter center_;
  RecordingMonitor monitor_;
  std::shared_ptr<RecordingLinks> links_ = std::make_shared<RecordingLinks>();
  bool appActive_ = true;
  // Declared after links_, monitor_ and center_, so those already exist when make runs. The
  // activity lambda reads appActive_ each time it is called, so the "inactive" step affects every
  // later query.
  std::shared_ptr<MSRAdExposureReporter> reporter_ = MSRAdExposureReporter::make(
      {links_, monitor_.monitor.get(), &center_, [this] { return appActive_; },
       [] { return MSRParameters{{"_si", MSRValue(std::int64_t{7})}}; }});
  std::vector<std::string> seen_;

  // Formats each event as "name id ms", with -1 when _xt is missing, then clears the list so the
  // next collect sees only new events.
  void collect() {
    for (const auto& event : links_->events) {
      EXPECT_EQ(event.origin, "am");
      EXPECT_EQ(intParam(event.parameters, "_si"), 7);
      auto id = stringParam(event.parameters, "_ai");
      seen_.push_back(event.name + (id ? " " + *id : "") + " " +
                      std::to_string(intParam(event.parameters, "_xt").value_or(-1)));
    }
    links_->events.clear();
  }

  void run(const std::string& script) {
    std::stringstream steps(script);
    std::string step;
    while (std::getline(steps, step, ';')) {
      std::stringstream words(step);
      std::string op, arg;
      // The second word is optional: "begin " leaves arg empty, which is how the last case begins
      // and ends a unit with an empty ID.
      words >> op >> arg;
      if (op == "begin") reporter_->beginAdUnitExposure(arg);
      else if (op == "end") reporter_->endAdUnitExposure(arg);
      else if (op == "wait") simulation_.advance(std::stod(arg));
      else if (op == "timer") center_.post(kMSRAdExposureEngagementTimerNotification);
      else if (op == "resign") reporter_->handleAppWillResignActiveWithScreen(std::nullopt);
      else if (op == "active") reporter_->handleAppDidBecomeActive();
      else if (op == "inactive") appActive_ = false;
      else if (op == "disable") reporter_->setReportingEnabled(false);
      else if (op == "enable") reporter_->setReportingEnabled(true);
      else if (op == "screen") reporter_->handleScreenDidChangeFromScreen(MSRScreen("Home", "HomeVC", 7), MSRScreen(std::nullopt, std::nullopt, 8));
      else if (op == "begin100") {
        for (int i = 0; i < 100; ++i) reporter_->beginAdUnitExposure("U" + std::to_string(i));
      } else if (op == "mark") {
        simulation_.runUntilIdle();
        collect();
        seen_.push_back("|");
      } else {
        ADD_FAILURE() << "unknown step " << op;
      }
      // Queued work runs after every step, so the reporter's asynchronous effects land before the
      // next step reads or changes anything.
      simulation_.runUntilIdle();
    }
    collect();
  }
};

TEST_P(AdExposureReporterTest, ReportsExposurePeriods) {
  const Case& c = GetParam();
  run(c.script);
  EXPECT_EQ(seen_, c.events);
  auto codes = monitor_.take();
  // Every listed code must have been logged, but extra codes are allowed.
  for (auto code : c.codes) EXPECT_TRUE(contains(codes, code)) << code;
}

// Worked example: in "begin A; begin A; wait 2; end A; mark; end A" the first end reports nothing
// before the mark, and the second reports 2000 ms for A and for the total. In the A/B case, A
// reports 1000, B reports 2000, and the total comes once, when the last unit ends.
INSTANTIATE_TEST_SUITE_P(
    Scripts, AdExposureReporterTest,
    ::testing::Values(
        Case{"begin A; wait 1.5; end A", {"_xu A 1500", "_xa 1500"}, {}},
        Case{"begin A; begin A; wait 2; end A; mark; end A", {"|", "_xu A 2000", "_xa 2000"}, {}},
        Case{"begin A; wait 0.8; end A", {}, {1009, 1006}},
        Case{"begin A; begin B; wait 1; end A; wait 1; end B", {"_xu A 1000", "_xu B 2000", "_xa 2000"}, {}},
        // Silent-level codes (1000-1008) never reach the console, so these cases show their effect instead:
        // the 101st unit is not tracked, and a disabled reporter still closes the unit.
        Case{"begin100; begin X; wait 2; end X", {}, {}},
        Case{"begin A; wait 10; timer; wait 3; end A", {"_xu A 10000", "_xa 10000", "_xu A 3000", "_xa 3000"}, {}},
        Case{"begin A; wait 2; screen", {"_xu A 2000", "_xa 2000"}, {}},
        Case{"disable; begin A; wait 2; end A; enable; wait 2; end A", {}, {}},
        Case{"inactive; begin A; wait 2; end A", {}, {1011, 1010}},
        Case{"begin A; wait 2; resign; wait 60; active; wait 1.5; end A",
             {"_xu A 2000", "_xa 2000", "_xu A 1500", "_xa 1500"}, {}},
        Case{"begin ; wait 2; end ", {}, {}}));

TEST(AdExposureReporterLifetime, BeginQueuedForAReporterThatIsGoneDoesNothing) {
  platform::dispatch::Simulation simulation;
  platform::notifications::NotificationCenter center;
  auto links = std::make_shared<RecordingLinks>();
  // The monitor is null here, and the reporter is released before the queued begin runs. The
  // expected empty list shows that neither the queued begin nor the later timer post reaches the
  // links.
  auto reporter = MSRAdExposureReporter::make({links, nullptr, &center, [] { return true; }, [] { return MSRParameters{}; }});
  reporter->beginAdUnitExposure("A");
  reporter.reset();
  simulation.runUntilIdle();
  center.post(kMSRAdExposureEngagementTimerNotification);
  EXPECT_TRUE(links->events.empty());
}

}  // namespace
