/*
 * Logs the engine's messages and keeps a sampled record of its errors and warnings. logWithLevel
 * formats a message on the caller's thread, then on one background serial queue hands it to the
 * platform logger and adds its key and encoded contexts to the sample. The sample is saved to the
 * monitor's own preferences suite after each change. State read from any thread (level, flags,
 * tag) sits behind a mutex, while the sample is touched only on the queue. Launch arguments and
 * stored flags switch debug and verbose modes, which raise the log level.
 */
#include "measurement/core/MSRMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "measurement/core/MSRErrors.h"
#include "platform-utilities/DUULogger.h"
#include "platform-utilities/DUUUserDefaults.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/Format.h"
#include "platform/process/ProcessInfo.h"
#include "platform/runtime/Runtime.h"

using platform::Value;

namespace {

// Indexed by level 0 to 8. Levels 2 and 5 are silent and only sampled, levels 1 and 4 are both
// logged and sampled, and the rest are only logged.
constexpr bool kSilent[9] = {false, false, true, false, false, true, false, false, false};
constexpr bool kMonitorable[9] = {false, true, true, false, true, true, false, false, false};
// One word for each of levels 0 to 7; level 8 has none.
constexpr const char* kDescriptions[8] = {"ERROR", "ERROR", "ERROR", "WARNING", "WARNING", "WARNING", "NOTICE", "DEBUG"};

// Levels outside 0 to 8 (compared unsigned, so negative ones too) take the row after the table.
bool inTable(std::int64_t level) { return static_cast<std::uint64_t>(level) <= 8; }

bool hasArgument(const std::vector<std::string>& arguments, std::string_view argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// Names the power-of-ten band holding the value: 1234 gives m = 1000 and "1000...9999", and -500
// gives "-999...-100". The magnitude is taken unsigned, so the most negative int64 does not
// overflow.
std::string decadeRange(std::int64_t value) {
  const bool negative = value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::uint64_t m = 1;
  while (magnitude / m >= 10) m *= 10;
  const std::uint64_t top = m * 10 - 1;  // at most 9999999999999999999, which fits unsigned
  if (negative) return platform::format("-%llu...-%llu", top, m);
  return platform::format("%llu...%llu", m, top);
}

// Numbers from -99 to 99 are written exactly; larger ones are written only by their band, e.g. 150
// becomes "100...999".
std::string encodeNumber(std::int64_t value) {
  const bool small = value >= -99 && value <= 99;
  return small ? platform::format("%lld", value) : decadeRange(value);
}

// The innermost engine frame, from the third frame on: the fourth word of the line, joined with the fifth
// unless that is the "+" before the offset (a method name holding a blank).
std::optional<std::string> engineFrameOfException(const MSRMonitorException& exception) {
  const auto& frames = exception.callStackSymbols;
  // Frames 0 and 1 are skipped, and lines with fewer than five blank-separated words are passed
  // over.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    std::istringstream in(frames[i]);
    std::vector<std::string> parts;
    for (std::string part; in >> part;) parts.push_back(part);
    if (parts.size() < 5) continue;
    std::string candidate = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    std::string lower = candidate;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The match ignores case, so "MSR" and "msr" both count; the first match from frame 2 onward
    // wins.
    if (lower.find("msr") != std::string::npos) return candidate;
  }
  return std::nullopt;
}

}  // namespace

MSRMonitor& MSRMonitor::shared() {
  // The heap-held pointer is never freed, so the monitor outlives static destructors at process
  // exit.
  static auto* monitor = new std::shared_ptr<MSRMonitor>(make(kMSRLibraryVersion));
  return **monitor;
}

std::shared_ptr<MSRMonitor> MSRMonitor::make(std::int64_t libraryVersion) {
  // The default monitor starts at level 6 with a new platform logger.
  return make(6, std::make_shared<MSRASLLogger>(), libraryVersion);
}

std::shared_ptr<MSRMonitor> MSRMonitor::make(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger,
                                             std::int64_t libraryVersion, Environment environment) {
  // start needs weak_from_this, so it can only run once the shared_ptr exists, not from the
  // constructor.
  auto monitor = std::make_shared<MSRMonitor>(logLevel, std::move(logger), libraryVersion, environment);
  monitor->start(environment);
  return monitor;
}

// A null logger or standard store is replaced by the default one. The monitor's own suite takes
// its name from the environment, and the random generator is seeded once from std::random_device.
MSRMonitor::MSRMonitor(std::int64_t logLevel, std::shared_ptr<MSRASLLogger> logger, std::int64_t libraryVersion,
                       Environment environment)
    : logLevel_(logLevel),
      logger_(logger ? std::move(logger) : std::make_shared<MSRASLLogger>()),
      monitorQueue_(platform::dispatch::Queue::serial(kMSRMonitorQueueLabel, platform::dispatch::QoS::Background)),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(std::make_shared<DUUUserDefaults>(environment.monitorSuiteName)),
      standardStore_(environment.standardStore ? environment.standardStore : DUUUserDefaults::standardUserDefaults()),
      appStoreInstallation_(environment.appStoreInstallation),
      random_(std::random_device{}()) {}

void MSRMonitor::start(const Environment& environment) {
  std::weak_ptr<MSRMonitor> weak = weak_from_this();
  // Migration and loading the sample run on the queue, ahead of any sample update queued later. A
  // monitor released before then skips both.
  monitorQueue_.async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->migrate();
    self->sample_ = MSRMonitoringSampledData(self->monitorUserDefaults_->objectForKey(kMSRHealthMonitorKey));
  });
  // When appStoreInstallation_ is set, launch arguments are ignored.
  if (appStoreInstallation_) return;
  applyLaunchSwitches(environment.launchArguments ? *environment.launchArguments
                                                  : platform::process::launchArguments());
}

void MSRMonitor::applyLaunchSwitches(const std::vector<std::string>& arguments) {
  {
    std::lock_guard lock(mutex_);
    // Set when either of these two arguments is present and the runtime has the named class. Debug
    // and verbose switching then leave the platform logger's level alone.
    deferToDZOLogger_ = (hasArgument(arguments, "-ROZArudaDisabled") || hasArgument(arguments, "-ROZArudaEnabled")) &&
                        platform::runtime::lookUpClass("ZEDAzorororuduvi") != nullptr;
  }
  // Disabling arguments win over enabling ones and over the stored flag. With neither present,
  // debug mode is left as it is.
  if (hasArgument(arguments, "-noMSRAnalyticsDebugEnabled") || hasArgument(arguments, "-noRIZOderozuriDebugEnabled") ||
      hasArgument(arguments, "-ROZArudaDisabled")) {
    setDebugModeEnabled(false);
  } else if (standardStore_->boolForKey(kMSRDebugModeKey) || hasArgument(arguments, "-MSRAnalyticsDebugEnabled") ||
             hasArgument(arguments, "-RIZOderozuriDebugEnabled") || hasArgument(arguments, "-ROZArudaEnabled")) {
    setDebugModeEnabled(true);
  }
  // Verbose logging is settled after debug mode, so turning it off falls back to the debug level
  // just set.
  if (hasArgument(arguments, "-MSRAnalyticsVerboseLoggingDisabled") ||
      hasArgument(arguments, "-RIZOderozuriVerboseLoggingDisabled")) {
    setVerboseLoggingEnabled(false);
  } else if (standardStore_->boolForKey(kMSRVerboseLoggingKey) ||
             hasArgument(arguments, "-MSRAnalyticsVerboseLoggingEnabled") ||
             hasArgument(arguments, "-RIZOderozuriVerboseLoggingEnabled")) {
    setVerboseLoggingEnabled(true);
  }
}

void MSRMonitor::migrate() {
  // Moves the sample from the standard store to the monitor's suite in two recorded steps. State 0
  // copies it (unless the suite already has one) and records 1; state 1 removes the old copy and
  // records 2. If the process stops between the steps, the next start resumes at state 1; at state
  // 2 nothing is done.
  std::int64_t state = monitorUserDefaults_->integerForKey(kMSRMonitorMigrationStateKey);
  if (state == 0) {
    auto old = standardStore_->arrayForKey(kMSRHealthMonitorKey);
    if (old && !monitorUserDefaults_->objectForKey(kMSRHealthMonitorKey)) {
      monitorUserDefaults_->setObject(Value(*old), kMSRHealthMonitorKey);
    }
    monitorUserDefaults_->setInteger(1, kMSRMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
    state = 1;
  }
  if (state == 1) {
    standardStore_->removeObjectForKey(kMSRHealthMonitorKey);
    standardStore_->synchronize();
    monitorUserDefaults_->setInteger(2, kMSRMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
  }
}

void MSRMonitor::saveSample() {
  // Written and synchronized after every change, so the saved sample follows the in-memory one.
  monitorUserDefaults_->setObject(sample_.sampledData(), kMSRHealthMonitorKey);
  monitorUserDefaults_->synchronize();
}

void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              std::vector<MSRMonitorContext> contexts) {
  // A level may be logged, sampled, both or neither; neither returns at once.
  const bool loggable = isLoggableLevel(level);
  const bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // Level 8 and above also need verbose logging, and this applies to sampling too. Out-of-table
  // levels of 8 or more are dropped unless verbose is on, while negative ones are still sampled.
  if (level >= 8 && !isVerboseLoggingEnabled()) return;
  std::weak_ptr<MSRMonitor> weak = weak_from_this();
  if (loggable) {
    // The text, tag and encoding choice are taken now, so the queued block carries only strings
    // and numbers.
    std::string text = stringWithLogMessage(message, contexts, encodeContexts());
    monitorQueue_.async([weak, text = std::move(text), tag = logTag(), messageCode, level] {
      if (auto self = weak.lock()) self->logger_->logMessage(text, tag, messageCode, level);
    });
  }
  if (monitorable) {
    // Sampled contexts are always encoded, without spaces, and the monitor contexts of any engine
    // errors among them are appended.
    std::string encoded = encodedStringWithContextArray(contexts, false);
    const std::string fromErrors = MSRMonitorContextFromErrors(contexts);
    if (!fromErrors.empty()) encoded += "," + fromErrors;
    std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
    monitorQueue_.async([weak, key = std::move(key), encoded = std::move(encoded)] {
      auto self = weak.lock();
      if (!self) return;
      // Each update gets the current time and a fresh random number, and then the sample is saved.
      self->sample_.insertOrUpdateSampledDataWithKey(key, encoded, platform::clock::wallTime(),
                                                     static_cast<std::uint32_t>(self->random_()));
      self->saveSample();
    });
  }
}

void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              MSRMonitorContext context) {
  logWithLevel(level, messageCode, message, std::vector<MSRMonitorContext>{std::move(context)});
}

void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              MSRMonitorContext context1, MSRMonitorContext context2) {
  logWithLevel(level, messageCode, message, std::vector<MSRMonitorContext>{std::move(context1), std::move(context2)});
}

void MSRMonitor::logWithLevel(std::int64_t level, std::int64_t messageCode, std::string_view message,
                              MSRMonitorContext context1, MSRMonitorContext context2, MSRMonitorContext context3) {
  logWithLevel(level, messageCode, message,
               std::vector<MSRMonitorContext>{std::move(context1), std::move(context2), std::move(context3)});
}

std::optional<std::string> MSRMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                                 double lastSampledTimestamp) {
  // Runs on the queue and waits for it, so every earlier queued update is already in the sample.
  // The sample is saved only when text comes back.
  return monitorQueue_.syncResult([&]() -> std::optional<std::string> {
    auto text = sample_.monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp,
                                                                  platform::clock::wallTime());
    if (text) saveSample();
    return text;
  });
}

void MSRMonitor::clearMonitoringData() {
  // Both stores lose the sample and the standard store loses the debug flag. The in-memory sample
  // is then rebuilt from what the suite now holds for the key, in the same way start loads it.
  monitorQueue_.sync([&] {
    standardStore_->removeObjectForKey(kMSRDebugModeKey);
    standardStore_->removeObjectForKey(kMSRHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kMSRHealthMonitorKey);
    sample_ = MSRMonitoringSampledData(monitorUserDefaults_->objectForKey(kMSRHealthMonitorKey));
  });
}

void MSRMonitor::waitForPendingWork() {
  // An empty synchronous block returns only after every block queued before it has run.
  monitorQueue_.sync([] {});
}

void MSRMonitor::setDebugModeEnabled(bool enabled) {
  bool deferToDZOLogger;
  {
    std::lock_guard lock(mutex_);
    deferToDZOLogger = deferToDZOLogger_;
  }
  // With appStoreInstallation_ set, the enabling branch is never taken, so debug mode can only be
  // turned off.
  if (enabled && !appStoreInstallation_) {
    setLogLevel(7);
    if (!deferToDZOLogger) DUULoggerSetLevel(DUULoggerLevelDebug);
    standardStore_->setBool(true, kMSRDebugModeKey);
    // Logged before debugModeEnabled_ changes and outside the lock, since logWithLevel itself
    // reads fields under the mutex.
    logWithLevel(7, 24000, "Debug mode is on");
    std::lock_guard lock(mutex_);
    debugModeEnabled_ = true;
  } else {
    setLogLevel(6);
    if (!deferToDZOLogger) DUULoggerSetLevel(DUULoggerLevelNotice);
    standardStore_->removeObjectForKey(kMSRDebugModeKey);
    logWithLevel(7, 24001, "Debug mode is off");
    std::lock_guard lock(mutex_);
    debugModeEnabled_ = false;
  }
}

void MSRMonitor::setVerboseLoggingEnabled(bool enabled) {
  bool deferToDZOLogger;
  {
    std::lock_guard lock(mutex_);
    deferToDZOLogger = deferToDZOLogger_;
  }
  if (enabled && !appStoreInstallation_) {
    setLogLevel(8);
    if (!deferToDZOLogger) DUULoggerSetLevel(DUULoggerLevelDebug);
    standardStore_->setBool(true, kMSRVerboseLoggingKey);
    {
      std::lock_guard lock(mutex_);
      verboseLoggingEnabled_ = true;  // before the log call, which verbose level needs
    }
    logWithLevel(8, 24003, "Verbose logging is on");
  } else {
    // Falls back to level 7 while debug mode is on, else to 6. The platform logger's level is left
    // as it was.
    setLogLevel(isDebugModeEnabled() ? 7 : 6);
    standardStore_->removeObjectForKey(kMSRVerboseLoggingKey);
    // Still passes the verbose check at level 8, because the flag is cleared only afterwards.
    logWithLevel(8, 24004, "Verbose logging is off");
    std::lock_guard lock(mutex_);
    verboseLoggingEnabled_ = false;
  }
}

bool MSRMonitor::isDebugModeEnabled() const {
  std::lock_guard lock(mutex_);
  return debugModeEnabled_;
}
bool MSRMonitor::isVerboseLoggingEnabled() const {
  std::lock_guard lock(mutex_);
  return verboseLoggingEnabled_;
}
std::int64_t MSRMonitor::logLevel() const {
  std::lock_guard lock(mutex_);
  return logLevel_;
}
void MSRMonitor::setLogLevel(std::int64_t level) {
  std::lock_guard lock(mutex_);
  logLevel_ = level;
}
bool MSRMonitor::encodeContexts() const {
  std::lock_guard lock(mutex_);
  return encodeContexts_;
}
void MSRMonitor::setEncodeContexts(bool encode) {
  std::lock_guard lock(mutex_);
  encodeContexts_ = encode;
}
std::string MSRMonitor::logTag() const {
  std::lock_guard lock(mutex_);
  return logTag_;
}
void MSRMonitor::setLogTag(std::string tag) {
  std::lock_guard lock(mutex_);
  logTag_ = std::move(tag);
}

std::optional<std::string> MSRMonitor::logLevelDescriptionFromLogLevel(std::int64_t level) {
  // Only levels 0 to 7 have a description; 8 and out-of-range levels give none.
  if (level < 0 || level >= 8) return std::nullopt;
  return kDescriptions[level];
}

// Levels outside the table count as silent and monitorable, so they can be sampled but are never
// logged.
bool MSRMonitor::isSilentLevel(std::int64_t level) { return inTable(level) ? kSilent[level] : true; }

bool MSRMonitor::isMonitorableLevel(std::int64_t level) { return inTable(level) ? kMonitorable[level] : true; }

bool MSRMonitor::isLoggableLevel(std::int64_t level) {
  // The platform logger must accept the mapped level, and the level must not be silent. For
  // example, level 2 maps to error but is still never logged.
  return DUULoggerIsLevelLoggable(MSRASLLogger::platformLevelForMonitorLevel(level)) && !isSilentLevel(level);
}

// Encodes one context for sampling without its content: strings become "-", numbers their band,
// errors their domain, and exceptions an engine frame or their name.
std::string MSRMonitor::encodedStringWithContextObject(const MSRMonitorContext& context) {
  struct Encoder {
    std::string operator()(const MSRMonitorContext::Null&) const { return ""; }
    std::string operator()(const std::string&) const { return "-"; }
    std::string operator()(std::int64_t value) const { return encodeNumber(value); }
    std::string operator()(double value) const {
      // NaN encodes as 0. Other doubles are clamped inside the int64 range before the cast, so 3.7
      // gives "3" and 1e30 gives the top band.
      if (std::isnan(value)) return encodeNumber(0);
      const double clamped = std::clamp(value, -9.2e18, 9.2e18);
      return encodeNumber(static_cast<std::int64_t>(clamped));  // the long-long value, truncated
    }
    std::string operator()(const platform::Error& error) const { return error.domain.empty() ? "-" : error.domain; }
    std::string operator()(const MSRMonitorException& exception) const {
      auto symbol = lastMSRSymbolFromException(exception);
      // When lastMSRSymbolFromException gives nothing, "-" is used.
      return symbol ? *symbol : "-";
    }
    std::string operator()(const MSRMonitorContext::Other&) const { return "?"; }
  };
  return std::visit(Encoder{}, context.storage());
}

std::string MSRMonitor::encodedStringWithContextArray(const std::vector<MSRMonitorContext>& contexts,
                                                      bool insertSpaces) {
  std::string text;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    // Example: an integer 5 and a string give "5, -" with spaces and "5,-" without.
    if (i > 0) text += insertSpaces ? ", " : ",";
    text += encodedStringWithContextObject(contexts[i]);
  }
  return text;
}

std::string MSRMonitor::stringWithLogMessage(std::optional<std::string_view> message,
                                             const std::vector<MSRMonitorContext>& contexts, bool encode) {
  // A missing message and an empty one get distinct placeholders, so neither leaves the line
  // blank.
  std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : std::string(*message);
  if (contexts.empty()) return text;
  // With encoding on, the log line shows the same content-free form as the sample, but with
  // spaces.
  if (encode) return text + ": " + encodedStringWithContextArray(contexts, true);
  struct Item {
    std::string operator()(const MSRMonitorContext::Null&) const { return "(nil)"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t value) const { return Value(value).description(); }
    std::string operator()(double value) const { return Value(value).description(); }
    std::string operator()(const platform::Error& error) const { return error.description(); }
    std::string operator()(const MSRMonitorException& exception) const {
      // The name alone is already in the description: only a real engine frame is worth adding.
      auto symbol = engineFrameOfException(exception);
      return symbol ? platform::format("%@: %@", *symbol, exception.description()) : exception.description();
    }
    std::string operator()(const MSRMonitorContext::Other& other) const { return other.value.description(); }
  };
  text += ": ";
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::visit(Item{}, contexts[i].storage());
  }
  return text;
}

std::optional<std::string> MSRMonitor::lastMSRSymbolFromException(const MSRMonitorException& exception) {
  // An engine frame is preferred; otherwise the exception's name stands in.
  if (auto frame = engineFrameOfException(exception)) return frame;
  return exception.name;
}

std::string MSRMonitor::monitoringDataKeyWithMessage(std::string_view message, std::int64_t logLevel,
                                                     std::int64_t libraryVersion) {
  // Example: level 4, version 123 and message "x" give "1W_123:x"; levels outside 0 to 5 take '?'.
  const char letter = (logLevel >= 0 && logLevel <= 2) ? 'E' : (logLevel >= 3 && logLevel <= 5) ? 'W' : '?';
  return platform::format("%@%c_%lld:%@", "1", letter, libraryVersion, std::string(message));
}

MSRMonitorLog MSRMonitor::storageMonitorLog() {
  std::weak_ptr<MSRMonitor> weak = weak_from_this();
  // The callback holds only a weak reference, so it does not keep the monitor alive and does
  // nothing once the monitor is gone.
  return [weak](const MSRMonitorMessage& message) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<MSRMonitorContext> contexts(message.contexts.begin(), message.contexts.end());
    self->logWithLevel(message.level, message.code, message.text, std::move(contexts));
  };
}
