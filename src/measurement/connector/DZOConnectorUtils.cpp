/*
 * Holds fixed name lists as function-local statics and answers yes-or-no checks against them.
 * Origin checks refuse the application's own origins for logging and setting, and admit listeners
 * from three origins only. Event checks refuse empty or reserved names and any event carrying a
 * reserved parameter key. User-property checks refuse reserved names and names matching the
 * reserved patterns, with "_ln" decided by origin instead. Queries of user properties admit names
 * without a leading underscore, plus "_fot".
 */
#include "measurement/connector/DZOConnectorUtils.h"

#include "measurement/audiences/MSRAudienceRegex.h"

// Built on first call and never freed, so the set stays usable even from code that runs during
// static destruction; each list below follows the same pattern.
const DZOConnectorUtils::NameSet& DZOConnectorUtils::allowedListenerOrigins() {
  static const auto* set = new NameSet{"dzim", "crash", "clx"};
  return *set;
}

const DZOConnectorUtils::NameSet& DZOConnectorUtils::blocklistedOrigins() {
  static const auto* set = new NameSet{"auto", "app", "am"};
  return *set;
}

const DZOConnectorUtils::NameSet& DZOConnectorUtils::blocklistedEventNames() {
  static const auto* set = new NameSet{"_e", "_f", "_iap", "_s", "_au"};
  return *set;
}

const DZOConnectorUtils::NameSet& DZOConnectorUtils::blocklistedParameters() {
  static const auto* set = new NameSet{"_r", "_dbg"};
  return *set;
}

const DZOConnectorUtils::NameSet& DZOConnectorUtils::blocklistedUserProperties() {
  static const auto* set = new NameSet{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return *set;
}

const std::vector<std::string>& DZOConnectorUtils::blocklistedUserPropertyPatterns() {
  static const auto* patterns = new std::vector<std::string>{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
  return *patterns;
}

const DZOConnectorUtils::NameSet& DZOConnectorUtils::hiddenEventNames() {
  static const auto* set = new NameSet{"_xa",      "_xu",           "_aq",     "_aa",      "_ai",
                                       "_ac",      "campaign_details", "_iapx", "_ug",      "_exp_set",
                                       "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return *set;
}

// Only the three blocklisted origins are refused; an empty or unknown origin passes.
bool DZOConnectorUtils::isOriginAllowed(std::string_view origin) { return !blocklistedOrigins().contains(origin); }

// "app+dl" counts as an app origin, while "apps" does not, since the plus sign is required after
// the prefix.
bool DZOConnectorUtils::isAppOrigin(std::string_view origin) {
  return origin == "app" || origin.starts_with("app+");
}

bool DZOConnectorUtils::isListenerOriginAllowed(std::string_view origin) {
  return allowedListenerOrigins().contains(origin);
}

bool DZOConnectorUtils::isEventNameAllowedForListeners(std::string_view name) {
  return !hiddenEventNames().contains(name);
}

// The name is judged first, then every reserved parameter key; for example, an allowed event that
// carries a "_dbg" parameter is still refused.
bool DZOConnectorUtils::shouldLogEventWithName(std::string_view name, const platform::Value::Dict& parameters) {
  if (name.empty() || blocklistedEventNames().contains(name)) return false;
  for (const auto& blocked : blocklistedParameters()) {
    if (parameters.contains(blocked)) return false;
  }
  return true;
}

bool DZOConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
  if (name.empty()) return false;
  // "_ln" is settled here, before the blocklist that would otherwise refuse it: from "dzim" it
  // passes, and from "clx" it fails.
  if (name == "_ln") return origin == "dzcm" || origin == "dzim";
  if (blocklistedUserProperties().contains(name)) return false;
  const std::string text(name);
  for (const auto& pattern : blocklistedUserPropertyPatterns()) {
    // Compiled per check: a compiled expression keeps matching state and the checks run on any thread.
    std::string error;
    auto regex = MSRAudienceRegex::compile(pattern, true, &error);
    // A pattern that cannot be applied refuses the name rather than let a reserved one through.
    if (!regex) return false;
    const auto found = regex->findsMatch(text);
    // A search that gives no result refuses the name just as a match does; for example, "_cc3"
    // matches the second pattern and is refused, while "_cc6" does not match it.
    if (!found || *found) return false;
  }
  return true;
}

// "_fot" is the only underscore name a query may return: "level" passes, while "_sid" and an empty
// name fail.
bool DZOConnectorUtils::isUserPropertyAllowedForQuery(std::string_view name) {
  return !name.empty() && (name == "_fot" || !name.starts_with("_"));
}
