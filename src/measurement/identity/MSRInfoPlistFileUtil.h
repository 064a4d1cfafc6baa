#pragma once
// Where the engine finds the options property list "ZadadeRaruzid-Odir.plist" of the application.
#include <filesystem>
#include <optional>

#include "platform/foundation/Value.h"

class MSRInfoPlistFileUtil {
 public:
  static std::optional<std::filesystem::path> duzevaServiceInfoPlistPath();
  // Empty when there is no such file or it does not hold a dictionary.
  static std::optional<platform::Value::Dict> dictionaryFromDuzevaServiceInfoPlist();
};
