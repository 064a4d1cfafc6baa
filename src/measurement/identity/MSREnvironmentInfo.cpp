/*
 * Gathers device facts for metadata. The device model comes from an injectable source and is
 * cached after the first call, the system version comes from MSRAEU, languages are parsed from the
 * locale environment variables, and the time-zone offset comes from the C library's local time.
 * userDefaultLanguage builds on preferredLanguages, and a missing model or language is logged on
 * the injected monitor or the process-wide one.
 */
#include "measurement/identity/MSREnvironmentInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "measurement/core/MSRMonitor.h"
#include "measurement/identity/MSRAEU.h"
#include "platform/clock/Clock.h"

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; empty for the C and POSIX locales.
std::string languageTag(std::string_view locale) {
  // Cuts at the first '.' or '@', and npos keeps the whole string. So "en_US@latin" gives "en-US",
  // while "C.UTF-8" gives "C", which the next line rejects.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

}  // namespace

MSREnvironmentInfo& MSREnvironmentInfo::sharedInstance() {
  static auto* instance = new MSREnvironmentInfo();
  return *instance;
}

MSREnvironmentInfo::MSREnvironmentInfo(DeviceModelSource deviceModelSource, MSRMonitor* monitor)
    : deviceModelSource_(deviceModelSource ? std::move(deviceModelSource) : DeviceModelSource(&MSRAEU::deviceModel)),
      monitor_(monitor) {}

MSRMonitor& MSREnvironmentInfo::monitor() const { return monitor_ ? *monitor_ : MSRMonitor::shared(); }

std::string MSREnvironmentInfo::deviceModel() {
  std::call_once(deviceModelOnce_, [this] {
    // errno is cleared first so that the error logged for an empty model comes from the source
    // call and not from an earlier failure. The empty model is still cached and the source is
    // never asked again.
    errno = 0;
    deviceModel_ = deviceModelSource_();
    if (deviceModel_.empty()) {
      const int error = errno;
      monitor().logWithLevel(2, 14000, "Failed to get device model", std::string(std::strerror(error)));
    }
  });
  return deviceModel_;
}

std::string MSREnvironmentInfo::deviceOSVersion() { return MSRAEU::systemVersion(); }

std::optional<std::string> MSREnvironmentInfo::userDefaultLanguage() {
  const auto languages = preferredLanguages();
  if (languages.empty()) {
    monitor().logWithLevel(2, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  std::string language = languages.front();
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return language;
}

std::int32_t MSREnvironmentInfo::timeZoneOffsetMinutes() {
  const std::time_t now = static_cast<std::time_t>(platform::clock::wallTime());
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff is in seconds east of GMT, so 19800 gives 330 and -12600 gives -210. A failed
  // conversion answers 0.
  return static_cast<std::int32_t>(std::trunc(static_cast<double>(local.tm_gmtoff) / 60.0));
}

std::vector<std::string> MSREnvironmentInfo::preferredLanguages() {
  std::vector<std::string> languages;
  auto add = [&](std::string tag) {
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
      languages.push_back(std::move(tag));
    }
  };
  // Entries are separated by colons. Empty entries and C/POSIX yield empty tags, and add drops
  // these along with duplicates. So LANGUAGE="fr::de_DE" with LANG="de_DE.UTF-8" gives ["fr",
  // "de-DE"].
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      add(languageTag(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      add(languageTag(value));
      break;  // the first one set decides, as the C library's message lookup does
    }
  }
  return languages;
}
