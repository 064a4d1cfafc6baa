/*
 * trackScreenWithParameters validates a reported screen view and synchronously swaps it in as the
 * current screen on the reporter's serial queue. Then, asynchronously on that same queue, it
 * sanitises the parameters, tells the ad-exposure and session reporters of the change, and finally
 * logs "_vs" through the engine links. Activation comes from notifications registered in subscribe
 * and is kept in atomics readable from any thread, while the current screen is touched only on
 * queue_. Every callback holds the reporter weakly, so queued work is dropped once its last owner
 * is gone.
 */
#include "measurement/reporters/MSRScreenViewReporter.h"

#include "measurement/core/MSRMonitor.h"
#include "measurement/core/MSRNumericUtil.h"
#include "measurement/events/MSRDataTypeValidator.h"
#include "measurement/events/MSRParameterSanitizer.h"
#include "measurement/reporters/MSRAdExposureReporter.h"
#include "measurement/reporters/MSRReporterEngineLinks.h"
#include "measurement/reporters/MSRReporterQueues.h"

namespace {

constexpr const char* kScreenNameKey = "screen_name";
constexpr const char* kScreenClassKey = "screen_class";

// A request value: none when absent; the plain object otherwise (it may be of any kind).
std::optional<platform::Value> requestValue(const MSRParameterInput& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  if (const auto* plain = std::get_if<platform::Value>(&it->second)) {
    if (plain->isNull()) return std::nullopt;
    return *plain;
  }
  return std::get<MSRValue>(it->second).value();
}

}  // namespace

std::shared_ptr<MSRScreenViewReporter> MSRScreenViewReporter::sharedInstance() {
  // The shared instance is built with default dependencies and never destroyed, so its observers
  // stay registered for the life of the process.
  static auto* shared = new std::shared_ptr<MSRScreenViewReporter>(make({}));
  return *shared;
}

std::shared_ptr<MSRScreenViewReporter> MSRScreenViewReporter::make(Dependencies dependencies) {
  std::shared_ptr<MSRScreenViewReporter> reporter(new MSRScreenViewReporter(std::move(dependencies)));
  // subscribe relies on weak_from_this, which is empty until a shared_ptr owns the object, so it
  // cannot run in the constructor.
  reporter->subscribe();
  return reporter;
}

MSRScreenViewReporter::MSRScreenViewReporter(Dependencies dependencies)
    : links_(dependencies.links ? std::move(dependencies.links) : MSRReporterLinks()),
      monitor_(dependencies.monitor ? *dependencies.monitor : MSRMeasurementMonitor()),
      center_(dependencies.center ? *dependencies.center
                                  : platform::notifications::NotificationCenter::defaultCenter()),
      adExposureReporter_(std::move(dependencies.adExposureReporter)),
      queue_(platform::dispatch::Queue::serial(kMSRScreenViewReporterQueueLabel)),
      currentScreenInstanceID_(MSRNumericUtil::randomInt64()) {}

MSRScreenViewReporter::~MSRScreenViewReporter() {
  // Only the tokens are removed here; the handlers hold the reporter weakly, so a notification
  // that races destruction finds nothing to lock.
  for (auto token : observers_) center_.removeObserver(token);
}

void MSRScreenViewReporter::subscribe() {
  std::weak_ptr<MSRScreenViewReporter> weak = weak_from_this();
  auto observe = [&](const char* name, void (MSRScreenViewReporter::*handler)()) {
    // Each observer captures the reporter weakly, so the notification center does not keep it
    // alive.
    observers_.push_back(center_.addObserver(name, nullptr, [weak, handler](const auto&) {
      if (auto self = weak.lock()) ((*self).*handler)();
    }));
  };
  observe(kMSRWindowDidResignKeyNotification, &MSRScreenViewReporter::handleWindowDidResign);
  observe(kMSRApplicationDidBecomeActiveNotification, &MSRScreenViewReporter::handleApplicationDidBecomeActive);
  observe(kMSRApplicationWillResignActiveNotification, &MSRScreenViewReporter::handleApplicationWillResignActive);
}

std::shared_ptr<MSRAdExposureReporter> MSRScreenViewReporter::adExposureReporter() const {
  return adExposureReporter_ ? adExposureReporter_() : MSRAdExposureReporter::sharedInstance();
}

std::int64_t MSRScreenViewReporter::incrementScreenInstanceID() {
  // The sequence starts at a random value, so it may pass the top of the range; it wraps instead of
  // overflowing.
  std::int64_t expected = currentScreenInstanceID_.load();
  std::int64_t next;
  do {
    // The unsigned conversion makes INT64_MAX + 1 come out as INT64_MIN.
    next = static_cast<std::int64_t>(static_cast<std::uint64_t>(expected) + 1);
  } while (!currentScreenInstanceID_.compare_exchange_weak(expected, next));
  return next;
}

void MSRScreenViewReporter::trackScreenWithParameters(const MSRParameterInput& parameters, double timestamp) {
  if (isInactive()) {
    monitor_.logWithLevel(3, 31026, "Cannot log screen view event when the app is not active");
    return;
  }
  auto name = requestValue(parameters, kScreenNameKey);
  auto className = requestValue(parameters, kScreenClassKey);
  // Either invalid value drops the whole report after logging, before any instance ID is used up.
  if (name && !MSRDataTypeValidator::isValidScreenParameterValue(*name, nullptr)) {
    monitor_.logWithLevel(3, 31027, "Received invalid name for screen", *name);
    return;
  }
  if (className && !MSRDataTypeValidator::isValidScreenParameterValue(*className, nullptr)) {
    monitor_.logWithLevel(3, 31028, "Received invalid class for screen", *className);
    return;
  }
  std::optional<std::string> nameText = name ? std::optional<std::string>(*name->string()) : std::nullopt;
  std::optional<std::string> classText =
      className ? std::optional<std::string>(*className->string()) : std::nullopt;

  // Each accepted report takes a new instance ID, even when its name and class repeat the previous
  // screen.
  MSRScreen screen(nameText, classText, incrementScreenInstanceID());
  screen.setManuallyTracked(true);
  screen.setEventTimestamp(timestamp);
  monitor_.logWithLevel(7, 31029, "Logging screen view with screen name and screen class",
                        name ? MSRMonitorContext(*nameText) : MSRMonitorContext(),
                        className ? MSRMonitorContext(*classText) : MSRMonitorContext());

  std::optional<MSRScreen> previous;
  // The swap is synchronous, so screenParameters called after this returns already sees the new
  // screen.
  MSRRunSyncOnQueue(queue_, [&] {
    previous = std::move(currentScreen_);
    currentScreen_ = screen;
  });

  std::weak_ptr<MSRScreenViewReporter> weak = weak_from_this();
  // The parameters are copied into the block because the caller's map need not outlive this call.
  // Blocks run on the serial queue in the order the reports were made.
  queue_.async([weak, previous, screen, parameters] {
    auto self = weak.lock();
    if (!self) return;
    static const std::string kScreenViewEventName = "screen_view";
    auto values = MSRSanitizeEventParameters(parameters, &kScreenViewEventName, true, false);
    if (values) {
      // The two keys are removed because logViewScreenEvent adds the screen's own "_sn" and "_sc"
      // instead.
      values->erase(kScreenNameKey);
      values->erase(kScreenClassKey);
    }
    // Logging is the continuation, so "_vs" is recorded only after the session reporter has
    // handled the change, which may happen later on the main queue.
    self->postScreenDidChangeNotification(previous, screen, [weak, previous, screen, values = std::move(values)] {
      if (auto reporter = weak.lock()) reporter->logViewScreenEvent(previous, screen, values);
    });
  });
}

MSRParameters MSRScreenViewReporter::screenParameters() {
  MSRParameters parameters;
  if (isInactive()) return parameters;
  MSRRunSyncOnQueue(queue_, [&] {
    if (!currentScreen_) return;
    parameters.emplace("_si", MSRValue(currentScreen_->instanceID()));
    // Unlike MSRScreenParametersForScreen, this only skips empty values and runs no validation.
    if (const auto& c = currentScreen_->className(); c && !c->empty()) parameters.emplace("_sc", MSRValue(*c));
    if (const auto& n = currentScreen_->name(); n && !n->empty()) parameters.emplace("_sn", MSRValue(*n));
  });
  return parameters;
}

void MSRScreenViewReporter::setScreenName(const std::string&, const std::string&) {
  monitor_.logWithLevel(3, 31000, "Ignoring call to setScreenName:screenClass:. Screen reporting is disabled.");
}

void MSRScreenViewReporter::postScreenDidChangeNotification(const std::optional<MSRScreen>& previous,
                                                            const MSRScreen& next, std::function<void()> then) {
  // Before the first activation neither reporter is told, but the continuation still runs, so the
  // view is still logged.
  if (!appActive_.load()) {
    then();
    return;
  }
  // The exposure ends here, on this queue and at the time of the change, before the session reporter is
  // told: what follows the session's handling may run later on the main queue, and it is to come after
  // the exposure events as well.
  if (auto ads = adExposureReporter()) ads->handleScreenDidChangeFromScreen(previous, next);
  // Without a previous screen there is no change to hand to the session reporter.
  if (previous && links_->isEngineReady()) {
    links_->sessionHandleScreenDidChange(*previous, next, std::move(then));
  } else {
    then();
  }
}

void MSRScreenViewReporter::logViewScreenEvent(const std::optional<MSRScreen>& previous,
                                               const std::optional<MSRScreen>& next,
                                               const std::optional<MSRParameters>& parameters) {
  // Nothing is logged when there is no next screen.
  if (!next) return;
  if (isInactive()) {
    monitor_.logWithLevel(7, 31013, "Screen view event not logged. App is not active.");
    return;
  }
  MSRParameters values = parameters.value_or(MSRParameters{});
  // The screen's own parameters overwrite entries with the same key from the caller's parameters.
  for (auto& [key, value] : MSRScreenParametersForScreen(*next, &monitor_)) values.insert_or_assign(key, value);
  if (previous) {
    for (auto& [key, value] : MSRPreviousScreenParametersForScreen(*previous)) values.insert_or_assign(key, value);
    if (links_->isEngineReady() && links_->efficientEngagementReportingEnabled()) {
      const std::int64_t engagement = links_->cutFreerideEngagementTimeMillis();
      // The engagement time is cut whenever a previous screen exists and the switch is on, but
      // "_et" is added only for 1 ms or more, so a cut of 0 adds nothing.
      if (engagement >= 1) values.insert_or_assign("_et", MSRValue(engagement));
    }
  }
  values.insert_or_assign("_mst", MSRValue(std::int64_t{1}));
  if (MSRHasScreenParameters(values)) {
    links_->logInternalEvent("app", "_vs", next->eventTimestamp(), values);
  } else {
    monitor_.logWithLevel(1, 31012, "Screen view event not logged. Screen parameters were empty");
  }
}

void MSRScreenViewReporter::handleWindowDidResign() {}

void MSRScreenViewReporter::handleApplicationDidBecomeActive() {
  appActive_.store(true);
  // appHasBeenInitialized_ is never cleared, and isInactive needs it, so reports made before the
  // first activation are not treated as inactive.
  appHasBeenInitialized_.store(true);
  // The session reporter is reached only while the engine is ready; the ad-exposure reporter is
  // told either way.
  if (links_->isEngineReady()) links_->sessionHandleAppDidBecomeActive();
  if (auto ads = adExposureReporter()) ads->handleAppDidBecomeActive();
}

void MSRScreenViewReporter::handleApplicationWillResignActive() {
  // No screen is passed to either reporter when the app resigns.
  if (links_->isEngineReady()) links_->sessionHandleAppWillResignActive(nullptr);
  if (auto ads = adExposureReporter()) ads->handleAppWillResignActiveWithScreen(std::nullopt);
}
