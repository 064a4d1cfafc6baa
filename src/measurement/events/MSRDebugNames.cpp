/*
 * Turns internal event, parameter and user property names into readable log text, and formats
 * parameter dictionaries for logs. Each name helper passes its own public-to-internal table to
 * MSRNameDisplayString. That function reverse-searches the table only when the monitor's debug
 * mode is on. MSRDebugDescription switches on the same flag, between the platform value's own
 * description and a sorted layout with one line per entry.
 */
#include "measurement/events/MSRDebugNames.h"

#include <algorithm>
#include <vector>

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/events/MSRUserAttribute.h"
#include "platform/foundation/Format.h"

namespace {

// Used only as the sort key for debug lines, and it folds case one byte at a time.
std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string MSRNameDisplayString(std::string_view name, const MSRNameMap& publicToInternal) {
  // The public API that the names come from is always part of this program, so only debug mode decides.
  if (name.empty() || publicToInternal.empty() || MSRIsPublicName(name)) return std::string(name);
  if (!MSRMeasurementMonitor().isDebugModeEnabled()) return std::string(name);
  const std::string* found = nullptr;
  // The table maps public names to internal ones, so every entry is scanned for a matching
  // internal value. The first match without the "dazozova_" prefix stops the scan. Prefixed
  // matches keep being replaced by later ones.
  for (const auto& [publicName, internalName] : publicToInternal) {
    if (internalName != name) continue;
    found = &publicName;
    if (!publicName.starts_with("dazozova_")) break;
  }
  if (found == nullptr) return std::string(name);
  return platform::format("%@ (%@)", *found, name);
}

std::string MSREventNameDisplayString(std::string_view eventName) {
  return MSRNameDisplayString(eventName, MSRPublicToInternalEventNames());
}

std::string MSRParameterNameDisplayString(std::string_view parameterName) {
  return MSRNameDisplayString(parameterName, MSRPublicToInternalParameterNames());
}

std::string MSRUserPropertyNameDisplayString(std::string_view userPropertyName) {
  if (userPropertyName.starts_with("_exp_")) return platform::format("%@ (%@)", "experiment_id", userPropertyName);
  return MSRNameDisplayString(userPropertyName, MSRPublicToInternalUserPropertyNames());
}

std::string MSRDebugDescription(const MSRParameters& parameters) {
  if (!MSRMeasurementMonitor().isDebugModeEnabled()) {
    platform::Value::Dict plain;
    for (const auto& [key, value] : parameters) plain.emplace(key, value.value());
    return platform::Value(std::move(plain)).description();
  }
  std::vector<std::string> lines;
  for (const auto& [key, value] : parameters) {
    std::string text = value.description();
    // Only an int64 "_err" found in MSRErrorCodeNames is spelled out, as "<name> (<code>)". Any
    // other value keeps its plain description.
    if (key == kMSRErrorParameter && value.isInt64()) {
      const auto& names = MSRErrorCodeNames();
      if (const auto it = names.find(value.int64Value()); it != names.end()) {
        text = platform::format("%@ (%@)", it->second, value.int64Value());
      }
    }
    lines.push_back(platform::format("    %@ = %@;\n", MSRParameterNameDisplayString(key), text));
  }
  // Whole lines are compared, so entries sort by their displayed key, since every line has the
  // same indent. stable_sort keeps the map's order for lines that differ only in case.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return lowercased(a) < lowercased(b); });
  std::string description = "{\n";
  for (const std::string& line : lines) description += line;
  return description + "}";
}
