#pragma once
// Four facts about the device that go into bundle metadata and are compared across launches: the device
// model (read once), the system version, the user's preferred language and the local time-zone offset.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MSRMonitor;

class MSREnvironmentInfo {
 public:
  using DeviceModelSource = std::function<std::string()>;

  static MSREnvironmentInfo& sharedInstance();
  // The device model comes from the given source (default: MSRAEU); logs go to the given monitor (default:
  // the process-wide one).
  explicit MSREnvironmentInfo(DeviceModelSource deviceModelSource = {}, MSRMonitor* monitor = nullptr);

  // Asked once per process; an empty model is logged (14000) and kept as it is.
  std::string deviceModel();
  std::string deviceOSVersion();
  // The first preferred language, lower-cased ("de-de"); empty when there is none (logged, 14001).
  std::optional<std::string> userDefaultLanguage();
  // The local time zone's current offset from GMT, in minutes truncated toward zero.
  std::int32_t timeZoneOffsetMinutes();

  // The user's languages in order of preference, from LANGUAGE, then LC_ALL, LC_MESSAGES and LANG, as
  // language tags ("de_DE.UTF-8" gives "de-DE"); the C and POSIX locales name no language.
  static std::vector<std::string> preferredLanguages();

 private:
  MSRMonitor& monitor() const;

  DeviceModelSource deviceModelSource_;
  MSRMonitor* monitor_;
  std::once_flag deviceModelOnce_;
  std::string deviceModel_;
};
