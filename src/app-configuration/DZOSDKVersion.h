#pragma once
// The version of the telemetry libraries, shown in log lines, user agents and requests.
#include <string>

inline std::string DZOSDKVersionString() { return "9.6.0"; }
