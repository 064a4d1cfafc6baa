/*
 * Holds the engine's links in one process-wide slot guarded by a mutex, and gives reporters a
 * single forwarder instead of the links themselves. Each forwarder call copies the installed
 * pointer under the lock and then calls it with the lock released. A call in progress therefore
 * keeps its links alive even if MSRSetReporterEngineLinks replaces them meanwhile. With nothing
 * installed, queries answer false, zero or null, and commands do nothing.
 */
#include "measurement/reporters/MSRReporterEngineLinks.h"

#include <mutex>

#include "measurement/events/MSREvent.h"
#include "measurement/events/MSRUserAttribute.h"

namespace {

std::mutex gMutex;
std::shared_ptr<MSRReporterEngineLinks>& installed() {
  // The slot is heap-allocated and never destroyed, so calls made during static destruction still
  // find it.
  static auto* links = new std::shared_ptr<MSRReporterEngineLinks>();
  return *links;
}
std::shared_ptr<MSRReporterEngineLinks> current() {
  std::lock_guard lock(gMutex);
  // A copy is returned, so the lock is released before the links are used, and a link method that
  // installs links does not block on gMutex.
  return installed();
}

// Forwards to whatever is installed when a call is made, so reporters made before the engine still reach it.
class ForwardingLinks final : public MSRReporterEngineLinks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, std::optional<double> timestamp,
                        const MSRParameters& parameters) override {
    if (auto l = current()) l->logInternalEvent(origin, name, timestamp, parameters);
  }
  bool isEngineReady() override {
    auto l = current();
    return l && l->isEngineReady();
  }
  bool efficientEngagementReportingEnabled() override {
    auto l = current();
    return l && l->efficientEngagementReportingEnabled();
  }
  std::int64_t cutFreerideEngagementTimeMillis() override {
    auto l = current();
    return l ? l->cutFreerideEngagementTimeMillis() : 0;
  }
  void sessionHandleScreenDidChange(const MSRScreen& previous, const MSRScreen& next,
                                    std::function<void()> then) override {
    if (auto l = current()) {
      l->sessionHandleScreenDidChange(previous, next, std::move(then));
    } else {
      // Without an engine the continuation still runs, at once on the calling thread, so work
      // chained onto it is not lost.
      then();
    }
  }
  void sessionHandleAppDidBecomeActive() override {
    if (auto l = current()) l->sessionHandleAppDidBecomeActive();
  }
  void sessionHandleAppWillResignActive(const MSRScreen* screen) override {
    if (auto l = current()) l->sessionHandleAppWillResignActive(screen);
  }
  void handleInternalEventOnWorkerQueue(const MSREvent& event) override {
    if (auto l = current()) l->handleInternalEventOnWorkerQueue(event);
  }
  void notifyEventListeners(const MSREvent& event) override {
    if (auto l = current()) l->notifyEventListeners(event);
  }
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) override {
    auto l = current();
    return l && l->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }
  std::shared_ptr<DUUNetwork> network() override {
    auto l = current();
    return l ? l->network() : nullptr;
  }
  bool shouldUseBackgroundSession() override {
    auto l = current();
    return l && l->shouldUseBackgroundSession();
  }
  void setNetworkRequestPending(bool pending) override {
    if (auto l = current()) l->setNetworkRequestPending(pending);
  }
  void updateSchedule() override {
    if (auto l = current()) l->updateSchedule();
  }
};

}  // namespace

void MSRSetReporterEngineLinks(std::shared_ptr<MSRReporterEngineLinks> links) {
  std::lock_guard lock(gMutex);
  // If this held the last reference, the old links are destroyed while gMutex is held; forwarder
  // calls that already copied them finish with their copy.
  installed() = std::move(links);
}

std::shared_ptr<MSRReporterEngineLinks> MSRReporterLinks() {
  // The forwarder keeps no state of its own, so this one instance serves every caller across
  // installs and removals.
  static auto* forwarder = new std::shared_ptr<MSRReporterEngineLinks>(std::make_shared<ForwardingLinks>());
  return *forwarder;
}
