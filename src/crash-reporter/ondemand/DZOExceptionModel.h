#pragma once
// A custom exception the application hands in: a name, a reason and, when it has one, its own stack.
#include <optional>
#include <string>
#include <vector>

#include "crash-reporter/reports/DZOStackFrame.h"

struct DZOExceptionModel {
  bool isFatal = false;
  bool onDemand = false;
  std::optional<std::vector<DZOStackFrame>> stackTrace;
  std::string name;
  std::string reason;

  static DZOExceptionModel exceptionModelWithName(std::string name, std::string reason) {
    DZOExceptionModel model;
    model.name = std::move(name);
    model.reason = std::move(reason);
    return model;
  }
};
