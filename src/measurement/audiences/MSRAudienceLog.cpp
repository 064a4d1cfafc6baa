/*
 * Wraps level, code, text and contexts into one monitor message and hands it to the given sink or
 * the default one.
 */
#include "measurement/audiences/MSRAudienceLog.h"

void MSRAudienceLog(const MSRMonitorLog& log, int level, std::int64_t code, const std::string& text,
                    std::vector<std::string> contexts) {
  MSRMonitorMessage message{level, code, text, std::move(contexts)};
  if (log) {
    log(message);
  } else {
    MSRDefaultMonitorLog()(message);
  }
}
