#pragma once
// How log contexts name events, parameters and user properties. In the monitor's debug mode an internal
// name is shown with its public name ("screen_view (_vs)") and parameter dictionaries one entry per line;
// otherwise the plain text.
#include <string>
#include <string_view>

#include "measurement/events/MSREventTables.h"
#include "measurement/events/MSRValue.h"

// `publicToInternal` maps public names to internal ones; the first public name found that does not start
// with "dazozova_" wins, else the last one met.
std::string MSRNameDisplayString(std::string_view name, const MSRNameMap& publicToInternal);
std::string MSREventNameDisplayString(std::string_view eventName);
std::string MSRParameterNameDisplayString(std::string_view parameterName);
// Names starting with "_exp_" read "experiment_id (<name>)" in every mode.
std::string MSRUserPropertyNameDisplayString(std::string_view userPropertyName);
// In debug mode: "{\n", one "    key = value;\n" line per entry sorted without regard to case, "}", with an
// "_err" code spelled out by name.
std::string MSRDebugDescription(const MSRParameters& parameters);
