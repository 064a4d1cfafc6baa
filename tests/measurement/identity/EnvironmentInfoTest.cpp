// Device facts for bundle metadata: time-zone offsets and preferred languages as the C library and the
// environment give them, and the device model read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "measurement/identity/MSRAEU.h"
#include "measurement/identity/MSREnvironmentInfo.h"

namespace {

void setEnv(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TEST(MSREnvironmentInfo, TimeZoneOffsetInWholeMinutesTowardZero) {
  const std::pair<const char*, int> cases[] = {
      {"<-0330>3:30", -210}, {"<+0545>-5:45", 345}, {"UTC0", 0}, {"<-00>0:00:59", 0}, {"<+1400>-14", 840},
  };
  MSREnvironmentInfo info;
  for (const auto& [tz, minutes] : cases) {
    setEnv("TZ", tz);
    tzset();
    EXPECT_EQ(info.timeZoneOffsetMinutes(), minutes) << tz;
  }
}

TEST(MSREnvironmentInfo, FirstPreferredLanguageLowercased) {
  struct Case {
    const char *language, *lcAll, *lang;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"de_DE:en_US", nullptr, "en_US.UTF-8", "de-de"},
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-br"},
      {"", "fr_FR.UTF-8@euro", "en_US.UTF-8", "fr-fr"},
      {"C", nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  MSREnvironmentInfo info;
  setEnv("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    setEnv("LANGUAGE", c.language);
    setEnv("LC_ALL", c.lcAll);
    setEnv("LANG", c.lang);
    EXPECT_EQ(info.userDefaultLanguage(), c.expected) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(MSREnvironmentInfo, DeviceModelAskedOnceEvenWhenEmpty) {
  int asked = 0;
  MSREnvironmentInfo info([&] {
    ++asked;
    return std::string();
  });
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(asked, 1);
  // The shared instance answers the platform utilities' facts.
  EXPECT_EQ(MSREnvironmentInfo::sharedInstance().deviceModel(), MSRAEU::deviceModel());
  EXPECT_EQ(MSREnvironmentInfo::sharedInstance().deviceOSVersion(), MSRAEU::systemVersion());
  EXPECT_FALSE(MSRAEU::appStoreRURL());
  EXPECT_FALSE(MSRAEU::isFAS());
}
