#pragma once
// The system version as the telemetry reports it: "major.minor", followed by ".patch" only when the
// patch is not 0 ("14.0", "13.6.1").
#include <string>
#include <string_view>

namespace duu_environment {

std::string systemVersionText(long major, long minor, long patch);
// The same for the leading numbers of a version text ("6.1.0-18-amd64" → "6.1"); "0.0" when it does not
// start with a number.
std::string systemVersionText(std::string_view text);

}  // namespace duu_environment
