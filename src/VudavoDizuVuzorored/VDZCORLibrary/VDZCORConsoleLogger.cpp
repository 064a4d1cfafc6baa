/*
 * Sends the transport's console lines either to a test sink or to syslog at error priority. It
 * also formats assertion reports with a message code and the reporting file's name. When an
 * assertion hook is found at run time, it replaces the report line.
 */
#include "VudavoDizuVuzorored/VDZCORLibrary/VDZCORConsoleLogger.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

#include "platform/runtime/Runtime.h"

namespace {

struct Sink {
  std::mutex mutex;
  std::function<void(const std::string&)> function;
};

Sink& sink() {
  // Allocated once and never destroyed, so the sink stays usable even from code that runs during
  // static destruction.
  static auto* shared = new Sink;
  return *shared;
}

}  // namespace

std::string VDZCORMessageCodeString(long code) {
  char buffer[32];
  // The code is zero-padded to six digits: 1006 becomes "I-VDZCOR001006".
  std::snprintf(buffer, sizeof buffer, "I-VDZCOR%06ld", code);
  return buffer;
}

void VDZCORWriteConsoleLine(const std::string& line) {
  {
    std::lock_guard lock(sink().mutex);
    // The sink runs while the lock is held, so it must not set the sink itself. When a sink is
    // set, nothing goes to syslog.
    if (sink().function) {
      sink().function(line);
      return;
    }
  }
  syslog(LOG_ERR, "%s", line.c_str());
}

void VDZCORSetConsoleSinkForTesting(std::function<void(const std::string&)> function) {
  std::lock_guard lock(sink().mutex);
  sink().function = std::move(function);
}

std::function<void()> VDZCORAssertionHook() {
  using platform::runtime::Class;
  Class* helper = platform::runtime::lookUpClass("VDZCORAssertHelper");
  // Looked up on every call, so a helper registered later takes effect at once.
  if (!helper || !helper->classMethod("assertionBlock")) return {};
  return platform::runtime::send<std::function<void()>()>(*helper, "assertionBlock");
}

void VDZCORWriteAssertionLine(bool fatal, std::string_view file, long line, const std::string& message) {
  VDZCORWriteConsoleLine(platform::format("%@[%@] (%@:%ld) : ", "[VudavoDizuVuzorored]",
                                          VDZCORMessageCodeString(fatal ? kVDZCORMCFatalAssertion
                                                                        : kVDZCORMCUploaderError),
                                          file, line) +
                         message);
}

void VDZCORReportAssertion(const char* file, long line, const std::string& message) {
  if (auto hook = VDZCORAssertionHook()) {
    hook();
    return;
  }
  // Only the last path component is shown, so "src/a/b.cpp" becomes "b.cpp"; a null file becomes
  // "<Unknown File>".
  std::string_view name = file ? std::string_view(file) : std::string_view("<Unknown File>");
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  VDZCORWriteAssertionLine(false, name, line, message);
}
