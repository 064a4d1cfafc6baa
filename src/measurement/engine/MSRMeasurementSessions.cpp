// The worker-queue side of sessions: background events may extend or start a session, and the session
// user properties go once the session has expired.
#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRScheduler.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/storage/MSRDatabase.h"

void MSRMeasurement::processSessionFromEvent(const MSREvent& event) {
  if (!sessionReporter_) return;
  // The foreground owns sessions; without the application's state the application counts as active.
  if (!peers_.appState || peers_.appState->isAppActive()) return;
  if (auto extend = event.parameters().find("extend_session"); extend != event.parameters().end()) {
    if (extend->second.isInt64() && extend->second.int64Value() == 1) {
      if (sessionReporter_->isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event.timestamp(), true);
      } else {
        sessionReporter_->extendSession();
      }
    } else {
      monitor_->logWithLevel(3, 23179,
                             "extend_session is a reserved parameter. To extend or start a session in the background, "
                             "set an event parameter {@'extend_session': @1}");
    }
  }
  if (!sessionReporter_->isSessionExpired()) return;
  struct Removal {
    const char* name;
    std::int64_t code;
    const char* text;
  };
  static constexpr Removal kRemovals[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192, "Failed to remove session user engagement user property on session expiration. Error"},
  };
  (void)database_->performTransaction([&] {
    for (const Removal& removal : kRemovals) {
      if (auto deleted = database_->deleteUserAttributeWithName(removal.name); !deleted.ok()) {
        monitor_->logWithLevel(2, removal.code, removal.text, deleted.error());
        return false;
      }
    }
    return true;
  });
}
