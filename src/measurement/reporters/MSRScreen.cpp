/*
 * Builds event parameters for a current or a previous screen, checking class and name with the
 * data type validator's screen-value rule. The current-screen builder logs problems to the monitor
 * and stops at an invalid class. The previous-screen builder skips an empty or invalid class
 * silently and goes on to the name.
 */
#include "measurement/reporters/MSRScreen.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/events/MSRDataTypeValidator.h"

namespace {

bool isValidScreenValue(const std::string& text, MSRDataTypeValidator::FailureCode* failureCode = nullptr) {
  return MSRDataTypeValidator::isValidScreenParameterValue(platform::Value(text), failureCode);
}

}  // namespace

MSRParameters MSRScreenParametersForScreen(const MSRScreen& screen, MSRMonitor* monitor) {
  MSRMonitor& log = monitor ? *monitor : MSRMeasurementMonitor();
  MSRParameters parameters;
  parameters.emplace("_si", MSRValue(screen.instanceID()));
  const auto& className = screen.className();
  // A present but empty class is only logged here; it still goes through validation below and is
  // added if the validator accepts it.
  if (!className || className->empty()) log.logWithLevel(3, 31014, "Screen class name is empty");
  if (className) {
    MSRDataTypeValidator::FailureCode failure = 0;
    if (!isValidScreenValue(*className, &failure)) {
      log.logWithLevel(3, 31015, "Screen class name is invalid. Error code", failure);
      // Returning here also leaves out "_sn", even when the name itself is valid.
      return parameters;
    }
    parameters.emplace("_sc", MSRValue(*className));
  }
  if (const auto& name = screen.name()) {
    // An invalid name is left out silently; what was gathered so far is kept.
    if (!isValidScreenValue(*name)) return parameters;
    parameters.emplace("_sn", MSRValue(*name));
  }
  return parameters;
}

MSRParameters MSRPreviousScreenParametersForScreen(const MSRScreen& screen) {
  MSRParameters parameters;
  parameters.emplace("_pi", MSRValue(screen.instanceID()));
  const auto& className = screen.className();
  if (className && !className->empty() && isValidScreenValue(*className)) parameters.emplace("_pc", MSRValue(*className));
  if (const auto& name = screen.name()) {
    // As in the current-screen builder, an invalid name is simply omitted.
    if (!isValidScreenValue(*name)) return parameters;
    parameters.emplace("_pn", MSRValue(*name));
  }
  return parameters;
}
