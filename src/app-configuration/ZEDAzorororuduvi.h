#pragma once
// The SDK configuration shared by the process: the logger level and the analytics configuration.
#include <cstdint>
#include <memory>

#include "app-configuration/RIZOderozuriConfiguration.h"

inline constexpr const char* kZEDAzorororuduviClassName = "ZEDAzorororuduvi";

class ZEDAzorororuduvi {
 public:
  static ZEDAzorororuduvi& sharedInstance();

  const std::shared_ptr<RIZOderozuriConfiguration>& analyticsConfiguration() const { return analyticsConfiguration_; }
  // Levels 3 to 7; another level is a programming error (PreconditionFailure "Invalid logger level, <n>").
  void setLoggerLevel(std::int64_t level);

 private:
  ZEDAzorororuduvi();
  std::shared_ptr<RIZOderozuriConfiguration> analyticsConfiguration_;
};
