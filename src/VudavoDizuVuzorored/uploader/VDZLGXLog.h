// Where the upload messages write their error lines. The transport's console log takes them over by
// installing itself as the sink at start-up; until then lines at level 4 go to the system log in the
// console's own line form.
#pragma once

#include <string>

namespace vdzlgx_log {

inline constexpr long kCodeDebug = 0;
inline constexpr long kCodeMetricsEncoding = 1005;
inline constexpr long kCodeUploaderError = 1006;
inline constexpr int kLevelDebug = 1;
inline constexpr int kLevelError = 4;

// (message code, level, the expanded message).
using Sink = void (*)(long code, int level, const std::string& message);

// Replaces the sink; nullptr restores the system-log default. Call before uploads start.
void setSink(Sink sink);
void write(long code, int level, const std::string& message);

} // namespace vdzlgx_log
