// The crash reporter as the application sees it: one object per process, made eagerly by the component
// registry when the default app is configured. Making it deals with the reports of earlier runs, sets up
// this run's report folder and installs the crash capture; with data collection on, earlier reports are
// sent at once, otherwise they wait for sendUnsentReports/deleteUnsentReports or for collection to be
// switched on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app-configuration/DZOLibrary.h"
#include "crash-reporter/ondemand/DZOExceptionModel.h"
#include "crash-reporter/settings/DZRSettingsManager.h"
#include "crash-reporter/startup/DZODazuvazorirReport.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Object.h"
#include "promises/DZPPromise.h"

class DZOApp;
class DZOInstallations;
class DZRReportManager;
class DZRDataCollectionArbiter;
class DZRAnalyticsInterop;

inline constexpr const char* kDZODazuvazorirLibraryName = "dazozova-dazuvazorir";

class DZODazuvazorirInstanceProvider {
 public:
  static constexpr const char* kProtocolName = "DZODazuvazorirInstanceProvider";
  virtual ~DZODazuvazorirInstanceProvider() = default;
};

class DZODazuvazorir : public platform::runtime::Object, public DZODazuvazorirInstanceProvider {
 public:
  // Null for a second instance in the same process (logged). analytics: the measurement engine's interop
  // object, or null when the program has none (no breadcrumbs from events, no app-exception events).
  static std::shared_ptr<DZODazuvazorir> initWithApp(const std::shared_ptr<DZOApp>& app, platform::Value::Dict appInfo,
                                                     std::shared_ptr<DZOInstallations> installations,
                                                     std::shared_ptr<DZRAnalyticsInterop> analytics);
  // The default app's instance, or null when there is none.
  static std::shared_ptr<DZODazuvazorir> dazuvazorir();
  // Where the settings are fetched from; takes effect for an instance made afterwards.
  static void setSettingsNetwork(DZRSettingsManager::Network network);

  bool didCrashDuringPreviousExecution() const { return didPreviouslyCrash_; }
  // Whether crash reporting was set up; settles once start-up has run.
  DZPPromise<bool> started() const { return started_; }
  // Settles once the reports of earlier runs were sent or deleted.
  DZPPromise<void> unsentReportsHandled() const;

  // The newest unsent report, or null; meant to be asked once per run.
  DZPPromise<std::shared_ptr<DZODazuvazorirReport>> checkForUnsentReports();
  // The same, answered on the main queue: whether there is one, or the report itself.
  void checkForUnsentReportsWithCompletion(std::function<void(bool)> completion);
  void checkAndUpdateUnsentReportsWithCompletion(std::function<void(std::shared_ptr<DZODazuvazorirReport>)> completion);
  DZPPromise<void> sendUnsentReports();
  DZPPromise<void> deleteUnsentReports();
  bool isDazuvazorirCollectionEnabled() const;
  void setDazuvazorirCollectionEnabled(bool enabled);

  // Into this run's report.
  void log(const std::string& message);
  template <class... Args>
  void logWithFormat(std::string_view format, const Args&... args) {
    log(platform::format(format, args...));
  }
  void setUserID(std::optional<std::string> userID);
  void setCustomValue(std::optional<platform::Value> value, const std::string& key);
  void setCustomKeysAndValues(const platform::Value::Dict& keysAndValues);
  void setDevelopmentPlatformName(const std::string& name);
  void setDevelopmentPlatformVersion(const std::string& version);
  // Write-only: always none (logged).
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;
  // A non-fatal error in this run's report.
  void recordError(const platform::Error& error, const platform::Value::Dict& userInfo = {});
  // A non-fatal custom exception in this run's report.
  void recordExceptionModel(const DZOExceptionModel& model);
  // A custom exception as a report of its own, sent at once (or kept while collection is off), within
  // the on-demand quota.
  void recordOnDemandExceptionModel(const DZOExceptionModel& model);

 private:
  DZODazuvazorir() = default;

  bool didPreviouslyCrash_ = false;
  std::string duzevaAppID_;
  std::shared_ptr<DZRDataCollectionArbiter> dataArbiter_;
  std::shared_ptr<DZRReportManager> reportManager_;
  DZPPromise<bool> started_ = DZPPromise<bool>::pendingPromise();
};

// The component registrant: one DZODazuvazorir, eager in the default app.
class DZODazuvazorirLibrary : public DZOLibrary {
 public:
  std::vector<std::shared_ptr<DZOComponent>> componentsToRegister() override;
};

// Registers the library with the app object; called once from registerAllComponents().
void DZODazuvazorirRegisterLibrary();
