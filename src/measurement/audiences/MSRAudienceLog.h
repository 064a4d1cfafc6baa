#pragma once
// One place where the audience code writes its numbered monitor lines.
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/storage/MSRMonitorLog.h"

// Sends the line to the given sink, or to the default sink when none is given.
void MSRAudienceLog(const MSRMonitorLog& log, int level, std::int64_t code, const std::string& text,
                    std::vector<std::string> contexts = {});
