#pragma once
// The fixed lists that keep other components from speaking with the application's own origins, from
// logging or reading reserved names, and from seeing hidden events; and the checks built on them.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

class DZOConnectorUtils {
 public:
  using NameSet = std::set<std::string, std::less<>>;

  static const NameSet& allowedListenerOrigins();
  static const NameSet& blocklistedOrigins();
  static const NameSet& blocklistedEventNames();
  static const NameSet& blocklistedParameters();
  static const NameSet& blocklistedUserProperties();
  // Regular expressions, searched for anywhere in a name.
  static const std::vector<std::string>& blocklistedUserPropertyPatterns();
  static const NameSet& hiddenEventNames();

  static bool isOriginAllowed(std::string_view origin);
  // "app", or "app+" followed by anything.
  static bool isAppOrigin(std::string_view origin);
  static bool isListenerOriginAllowed(std::string_view origin);
  static bool isEventNameAllowedForListeners(std::string_view name);
  static bool shouldLogEventWithName(std::string_view name, const platform::Value::Dict& parameters);
  static bool isUserPropertyAllowed(std::string_view name, std::string_view origin);
  static bool isUserPropertyAllowedForQuery(std::string_view name);
};
