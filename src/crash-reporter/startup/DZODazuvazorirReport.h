// An unsent report of an earlier run as the application sees it: it may add log lines, a user ID and
// custom keys to that report before it is sent. Writing needs the crash capture of this run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"

class DZRInternalReport;
class DZRUserLoggingStore;
struct DZRUserLoggingLimits;

class DZODazuvazorirReport {
 public:
  ~DZODazuvazorirReport();
  // limits: those of the current run's logging, which apply to the older report as well.
  DZODazuvazorirReport(std::shared_ptr<DZRInternalReport> internalReport, const DZRUserLoggingLimits& limits);

  const std::string& reportID() const { return reportID_; }
  // Seconds since 1970, when the report's run started.
  std::optional<double> dateCreated() const { return dateCreated_; }
  bool hasCrash() const { return hasCrash_; }

  void log(const std::string& message);
  template <class... Args>
  void logWithFormat(std::string_view format, const Args&... args) {
    log(platform::format(format, args...));
  }
  void setUserID(std::optional<std::string> userID);
  void setCustomValue(std::optional<platform::Value> value, const std::string& key);
  void setCustomKeysAndValues(const platform::Value::Dict& keysAndValues);

 private:
  bool checkContextForMethod(const char* method) const;
  // The store over the report's own files, or null (logged) before the capture is installed.
  std::shared_ptr<DZRUserLoggingStore> storeForMethod(const char* method);

  std::string reportID_;
  std::optional<double> dateCreated_;
  bool hasCrash_ = false;
  std::shared_ptr<DZRInternalReport> internalReport_;
  std::unique_ptr<DZRUserLoggingLimits> limits_;
  std::mutex lock_;
  std::shared_ptr<DZRUserLoggingStore> store_;  // made on first write
};
