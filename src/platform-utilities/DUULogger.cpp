/*
 * Holds the logger's process-wide state in one object that is never destroyed, and sends every
 * accepted line through a single serial queue to syslog and, when enabled, standard error. Set-up
 * runs once per process and also registers an exit hook that briefly waits for queued lines. The
 * level and the flags are read without a lock on every call; the version prefix has its own mutex
 * and is captured when a line is formatted, not when it is written.
 */
#include "platform-utilities/DUULogger.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform-utilities/DUUAppEnvironmentUtil.h"
#include "platform/dispatch/Dispatch.h"

namespace {

struct LoggerState {
  std::atomic<std::int64_t> level{DUULoggerLevelNotice};
  std::atomic<bool> forcedDebug{false};
  std::atomic<bool> standardErrorCopy{false};
  std::mutex prefixMutex;
  std::string versionPrefix;
  platform::dispatch::Queue queue;  // set once during set-up
  std::once_flag setUp;
};

LoggerState& state() {
  // Allocated and never deleted, so the state is still usable from the exit hook and during static
  // destruction.
  static auto* s = new LoggerState;
  return *s;
}

std::string versionPrefix() {
  LoggerState& s = state();
  std::lock_guard lock(s.prefixMutex);
  return s.versionPrefix;
}

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A write interrupted by a signal is retried; any other failure, or a zero-byte write, drops
    // the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // what the log does with a line is not the caller's concern
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Runs on the logging queue only, so lines keep their submission order on every output.
void writeLine(std::int64_t level, const std::string& line) {
  // Clamps the level into the syslog range LOG_EMERG..LOG_DEBUG; for example a level of 9 is sent
  // as debug (7).
  int priority = level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : static_cast<int>(level);
  syslog(priority, "%s", line.c_str());
  if (state().standardErrorCopy.load(std::memory_order_relaxed)) writeAll(STDERR_FILENO, line + "\n");
}

// Lines still queued at a normal exit are written first, waiting a bounded time so that an exit from an
// unusual place can never hang on the log.
void flushAtExit() {
  const platform::dispatch::Queue& queue = state().queue;
  // On the logging queue itself the marker block could not run before the wait, so the hook
  // returns at once.
  if (queue.isCurrent()) return;
  platform::dispatch::Semaphore written;
  // The marker runs only after every line queued before it; the wait gives up after two seconds.
  queue.async([written] { written.signal(); });
  written.wait(2.0);
}

}  // namespace

void DUULoggerSetUpOnce() {
  LoggerState& s = state();
  std::call_once(s.setUp, [&s] {
    openlog(kDUULoggerFacility, LOG_PID, LOG_USER);
    s.queue = platform::dispatch::Queue::serial(kDUULoggingQueueLabel, platform::dispatch::QoS::Background);
    std::atexit(flushAtExit);
  });
}

void DUULoggerSetLevel(std::int64_t level) {
  if (level < DUULoggerLevelMin || level > DUULoggerLevelMax) {
    DUULogAtErrorLevel("[DUULogger]", false, "I-COR000023", "Invalid logger level, %ld", level);
    return;
  }
  DUULoggerSetUpOnce();
  // Store builds never raise the level to notice, info or debug.
  if (level >= DUULoggerLevelNotice && DUUAppEnvironmentUtil::isFromAppStore()) return;
  state().level.store(level, std::memory_order_relaxed);
}

bool DUULoggerIsLevelLoggable(std::int64_t level) {
  DUULoggerSetUpOnce();
  LoggerState& s = state();
  return level <= s.level.load(std::memory_order_relaxed) || s.forcedDebug.load(std::memory_order_relaxed);
}

void DUULoggerForceDebugUnlessAppStore() {
  DUULoggerSetUpOnce();
  if (DUUAppEnvironmentUtil::isFromAppStore()) return;
  state().forcedDebug.store(true, std::memory_order_relaxed);
  DUULoggerSetLevel(DUULoggerLevelDebug);
}

void DUULoggerAddStandardErrorOutput() { state().standardErrorCopy.store(true, std::memory_order_relaxed); }

void DUULoggerSetVersionPrefix(std::string prefix) {
  LoggerState& s = state();
  std::lock_guard lock(s.prefixMutex);
  s.versionPrefix = std::move(prefix);
}

void DUULogWithArguments(std::int64_t level, std::string_view service, bool forced, std::string_view messageCode,
                         std::string_view format, const DUULogArguments* arguments) {
  DUULoggerSetUpOnce();
  if (!forced && !DUULoggerIsLevelLoggable(level)) return;
  std::string message = arguments ? platform::formatArgs(format, *arguments) : std::string(format);
  std::string line = platform::format("%@ - %@[%@] %@", versionPrefix(), service, messageCode, message);
  // Formatting happens on the caller's thread and only the finished line crosses to the queue, so
  // the caller never waits for syslog.
  state().queue.async([level, line = std::move(line)] { writeLine(level, line); });
}

void DUULoggerFlush() {
  DUULoggerSetUpOnce();
  const platform::dispatch::Queue& queue = state().queue;
  if (queue.isCurrent()) return;
  queue.sync([] {});
}

void DUULoggerWrapper::logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                                    std::string_view message, const DUULogArguments* arguments) {
  DUULogWithArguments(level, service, false, code, message, arguments);
}
