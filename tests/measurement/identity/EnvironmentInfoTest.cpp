// Device facts for bundle metadata: time-zone offsets and preferred languages as the C library and the
// environment give them, and the device model read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRAEU.h"
#include "measurement/identity/MSREnvironmentInfo.h"
#include "platform/dispatch/Simulation.h"
#include "support/TempXdg.h"

namespace {

// A null value unsets the variable, so one table row can describe a variable that is absent as
// well as one that is set.
void setEnv(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TEST(MSREnvironmentInfo, TimeZoneOffsetInWholeMinutesTowardZero) {
  // POSIX TZ offsets count hours west of UTC while the expected numbers are minutes east, so
  // "<-0330>3:30" gives −(3·60+30) = −210. "<-00>0:00:59" is 59 seconds west, −0.98 minutes, which
  // truncates toward zero to 0, and "-14" gives 14·60 = 840.
  const std::pair<const char*, int> cases[] = {
      {"<-0330>3:30", -210}, {"<+0545>-5:45", 345}, {"UTC0", 0}, {"<-00>0:00:59", 0}, {"<+1400>-14", 840},
  };
  MSREnvironmentInfo info;
  for (const auto& [tz, minutes] : cases) {
    setEnv("TZ", tz);
    // The C library reads TZ again only on tzset, so without this call every row would see the
    // first zone.
    tzset();
    EXPECT_EQ(info.timeZoneOffsetMinutes(), minutes) << tz;
  }
}

TEST(MSREnvironmentInfo, FirstPreferredLanguageLowercased) {
  struct Case {
    const char *language, *lcAll, *lang;
    std::optional<std::string> expected;
  };
  // Rows cover several rules: the first entry of a LANGUAGE list wins, an empty LANGUAGE falls
  // through to LC_ALL ahead of LANG, the codeset and "@" modifier are dropped, and "_" becomes
  // "-". A C locale or no variables at all gives no language.
  const Case cases[] = {
      {"de_DE:en_US", nullptr, "en_US.UTF-8", "de-de"},
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-br"},
      {"", "fr_FR.UTF-8@euro", "en_US.UTF-8", "fr-fr"},
      {"C", nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  MSREnvironmentInfo info;
  // LC_MESSAGES stays unset for the whole loop, so only the three variables each row sets can
  // decide the answer.
  setEnv("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    setEnv("LANGUAGE", c.language);
    setEnv("LC_ALL", c.lcAll);
    setEnv("LANG", c.lang);
    EXPECT_EQ(info.userDefaultLanguage(), c.expected) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(MSREnvironmentInfo, NoPreferredLanguageIsLoggedEachTimeItIsAsked) {
  // Under a C locale every event asks for the language, and every ask that finds none says so: the
  // monitor's sample of a period counts each line it saw.
  testsupport::TempXdg xdg;
  platform::dispatch::Simulation simulation;
  MSRMonitorEnvironment environment;
  environment.launchArguments = std::vector<std::string>{};
  auto monitor = MSRMonitor::make(6, std::make_shared<MSRASLLogger>(), kMSRLibraryVersion, environment);
  MSREnvironmentInfo info({}, monitor.get());
  setEnv("LANGUAGE", nullptr);
  setEnv("LC_ALL", nullptr);
  setEnv("LC_MESSAGES", nullptr);
  const double period = 3600;
  for (const char* lang : {"C", "POSIX"}) {
    SCOPED_TRACE(lang);
    setEnv("LANG", lang);
    const double start = simulation.wallNow();
    // Three asks under the same locale each expect no language.
    for (int event = 0; event < 3; ++event) EXPECT_EQ(info.userDefaultLanguage(), std::nullopt);
    // Lets whatever the asks scheduled on the simulated queues run before the period is sampled.
    simulation.runUntilIdle();
    simulation.advance(period + 1);
    const auto sampled = monitor->monitoringDataForDispatchWithSamplePeriod(period, start).value_or("");
    EXPECT_EQ(sampled.rfind("3:", 0), 0u) << sampled;
    EXPECT_NE(sampled.find("Failed to get preferred language"), std::string::npos) << sampled;
  }
  // Under a real locale the next ask answers, so finding no language earlier is not remembered.
  setEnv("LANG", "de_DE.UTF-8");
  EXPECT_EQ(info.userDefaultLanguage(), "de-de");
}

TEST(MSREnvironmentInfo, DeviceModelAskedOnceEvenWhenEmpty) {
  int asked = 0;
  MSREnvironmentInfo info([&] {
    ++asked;
    return std::string();
  });
  // The closure is called once, and its empty answer is kept, so the second call does not ask
  // again.
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(asked, 1);
  // The shared instance answers the platform utilities' facts.
  EXPECT_EQ(MSREnvironmentInfo::sharedInstance().deviceModel(), MSRAEU::deviceModel());
  EXPECT_EQ(MSREnvironmentInfo::sharedInstance().deviceOSVersion(), MSRAEU::systemVersion());
  EXPECT_FALSE(MSRAEU::appStoreRURL());
  EXPECT_FALSE(MSRAEU::isFAS());
}
