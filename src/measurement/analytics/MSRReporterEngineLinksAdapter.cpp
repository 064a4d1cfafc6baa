#include "measurement/analytics/MSRReporterEngineLinksAdapter.h"

#include "measurement/analytics/MSRAnalytics.h"
#include "measurement/analytics/MSRAssembledEngine.h"
#include "measurement/analytics/MSRUploadPeer.h"
#include "measurement/core/MSRRemoteConfig.h"
#include "measurement/engine/MSRMeasurement.h"
#include "measurement/reporters/MSRScreen.h"
#include "measurement/upload/MSRMeasurementUpload.h"
#include "platform/dispatch/Dispatch.h"

namespace {

class ReporterEngineLinks final : public MSRReporterEngineLinks {
 public:
  explicit ReporterEngineLinks(std::shared_ptr<MSRUploadPeer> upload) : upload_(std::move(upload)) {}

  void logInternalEvent(const std::string& origin, const std::string& name, std::optional<double> timestamp,
                        const MSRParameters& parameters) override {
    if (timestamp) {
      MSRAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, MSRInputFromParameters(parameters));
    } else {
      MSRAnalytics::logInternalEventWithOrigin(origin, name, MSRInputFromParameters(parameters));
    }
  }
  bool isEngineReady() override {
    const auto engine = MSRAssembledEngine();
    return engine && engine->didInitializeComponents();
  }
  bool efficientEngagementReportingEnabled() override {
    const auto engine = MSRAssembledEngine();
    return engine && engine->settings().efficientEngagementReportingEnabled();
  }
  std::int64_t cutFreerideEngagementTimeMillis() override {
    const auto reporter = sessionReporter();
    return reporter ? reporter->cutFreerideEngagementTimeMillis() : 0;
  }
  // Screen changes arrive on the screen-view reporter's queue; the session reporter's engagement and its
  // alarm belong to the main queue, where the activations and the alarm itself use them. What follows the
  // change (the freeride cut and the new screen's "_vs") runs in the same task, after it: run earlier, the
  // cut would leave the change no engagement to report, and the "_vs" would precede the change's "_e".
  // The task is posted, never waited for: a main thread that reports a screen view waits for the
  // screen-view reporter's queue.
  void sessionHandleScreenDidChange(const MSRScreen& previous, const MSRScreen& next,
                                    std::function<void()> then) override {
    if (!sessionReporter()) {
      then();
      return;
    }
    MSRParameterInput from = MSRInputFromParameters(MSRScreenParametersForScreen(previous));
    MSRParameterInput to = MSRInputFromParameters(MSRScreenParametersForScreen(next));
    auto handle = [from = std::move(from), to = std::move(to), then = std::move(then)] {
      if (const auto reporter = sessionReporter()) reporter->handleScreenDidChangeFromScreen(&from, to);
      then();
    };
    if (platform::dispatch::Queue::main().isCurrent()) {
      handle();
    } else {
      platform::dispatch::Queue::main().async(std::move(handle));
    }
  }
  void sessionHandleAppDidBecomeActive() override {
    if (const auto reporter = sessionReporter()) reporter->handleAppDidBecomeActive();
  }
  void sessionHandleAppWillResignActive(const MSRScreen* screen) override {
    const auto reporter = sessionReporter();
    if (!reporter) return;
    if (!screen) {
      reporter->handleAppWillResignActiveWithScreen(nullptr);
      return;
    }
    const MSRParameterInput parameters = MSRInputFromParameters(MSRScreenParametersForScreen(*screen));
    reporter->handleAppWillResignActiveWithScreen(&parameters);
  }
  void handleInternalEventOnWorkerQueue(const MSREvent& event) override {
    if (const auto engine = MSRAssembledEngine()) engine->handleInternalEventOnWorkerQueue(event);
  }
  void notifyEventListeners(const MSREvent& event) override { MSRAnalytics::notifyEventListeners(event); }
  bool setUserPropertyInDatabaseOnWorkerQueue(const MSRUserAttribute& attribute) override {
    const auto engine = MSRAssembledEngine();
    return engine && engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }
  std::shared_ptr<DUUNetwork> network() override { return upload_->network(); }
  // Requests always run in the foreground session: there is no background transfer service here.
  bool shouldUseBackgroundSession() override { return false; }
  // The deferred deep link request holds uploads back while it is in flight.
  void setNetworkRequestPending(bool pending) override {
    if (const auto engine = MSRAssembledEngine()) engine->setIsNetworkRequestPending(pending);
  }
  void updateSchedule() override { upload_->updateSchedule(); }

 private:
  static std::shared_ptr<MSRSessionReporter> sessionReporter() {
    const auto engine = MSRAssembledEngine();
    return engine ? engine->sessionReporter() : nullptr;
  }
  std::shared_ptr<MSRUploadPeer> upload_;
};

}  // namespace

std::shared_ptr<MSRReporterEngineLinks> MSRMakeReporterEngineLinks(std::shared_ptr<MSRUploadPeer> upload) {
  return std::make_shared<ReporterEngineLinks>(std::move(upload));
}
