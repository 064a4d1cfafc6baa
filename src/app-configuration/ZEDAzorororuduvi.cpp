/*
 * Holds the process-wide SDK configuration as a singleton that is never freed. It takes the shared
 * analytics configuration when it is built, and it checks logger levels against the inclusive
 * DUULoggerLevel range before passing them to DZOSetLoggerLevel.
 */
#include "app-configuration/ZEDAzorororuduvi.h"

#include "app-configuration/DZOLogger.h"
#include "platform/foundation/Exceptions.h"
#include "platform/foundation/Format.h"

ZEDAzorororuduvi& ZEDAzorororuduvi::sharedInstance() {
  static auto* shared = new ZEDAzorororuduvi;
  return *shared;
}

ZEDAzorororuduvi::ZEDAzorororuduvi() : analyticsConfiguration_(RIZOderozuriConfiguration::sharedInstance()) {}

void ZEDAzorororuduvi::setLoggerLevel(std::int64_t level) {
  if (level < DUULoggerLevelMin || level > DUULoggerLevelMax) {
    throw platform::PreconditionFailure(platform::format("Invalid logger level, %ld", level));
  }
  DZOSetLoggerLevel(level);
}
