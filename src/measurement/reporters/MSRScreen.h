#pragma once
// A screen the application reported, and its event parameters: "_si", "_sc", "_sn" for the current screen,
// "_pi", "_pc", "_pn" for the previous one.
#include <cstdint>
#include <optional>
#include <string>

#include "measurement/events/MSRValue.h"

class MSRMonitor;

class MSRScreen {
 public:
  MSRScreen(std::optional<std::string> name, std::optional<std::string> className, std::int64_t instanceID)
      : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& className() const { return className_; }
  std::int64_t instanceID() const { return instanceID_; }
  bool isManuallyTracked() const { return manuallyTracked_; }
  void setManuallyTracked(bool tracked) { manuallyTracked_ = tracked; }
  double eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(double timestamp) { eventTimestamp_ = timestamp; }

  // A copy carries name, class and instance ID only.
  MSRScreen copy() const { return MSRScreen(name_, className_, instanceID_); }

 private:
  std::optional<std::string> name_;
  std::optional<std::string> className_;
  std::int64_t instanceID_;
  bool manuallyTracked_ = false;
  double eventTimestamp_ = 0;
};

// "_si" always; "_sc" when the class is valid (an invalid one ends it with "_si" alone, 31015; none or
// empty logs 31014); "_sn" when the name is valid.
MSRParameters MSRScreenParametersForScreen(const MSRScreen& screen, MSRMonitor* monitor = nullptr);
// "_pi" always; "_pc" for a non-empty valid class; "_pn" for a valid name. No logging.
MSRParameters MSRPreviousScreenParametersForScreen(const MSRScreen& screen);
// There is no automatic screen reporting on this platform.
inline bool MSRIsAutomaticScreenReportingEnabled() { return false; }
