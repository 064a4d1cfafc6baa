/*
 * Formats printf-style diagnostics and routes each line to a replaceable process-wide sink.
 * Without a sink, a line goes to syslog or standard output according to its channel. The sink
 * lives in one mutex-guarded holder shared by the setter and every emit.
 */
#include "measurement/messages/NANODiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <vector>

namespace {

struct SinkHolder {
  std::mutex mutex;
  NANODiagnosticSink sink;
};

SinkHolder& holder() {
  // The holder is allocated once and never destroyed, so it stays usable during static
  // destruction.
  static auto* instance = new SinkHolder;
  return *instance;
}

std::string render(const char* format, va_list arguments) {
  va_list copy;
  // vsnprintf consumes its list, so the sizing call uses a copy and keeps the original for the
  // real write.
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error or empty text yields an empty line, which is still emitted.
  if (length <= 0) {
    return {};
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

void emit(NANODiagnosticChannel channel, const std::string& line) {
  NANODiagnosticSink sink;
  {
    std::lock_guard lock(holder().mutex);
    // The sink is copied under the lock and called outside it, so a sink may itself replace the
    // sink without deadlock.
    sink = holder().sink;
  }
  if (sink) {
    sink(channel, line);
  } else if (channel == NANODiagnosticChannel::systemLog) {
    syslog(LOG_ERR, "%s", line.c_str());
  } else {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

} // namespace

void NANOSetDiagnosticSink(NANODiagnosticSink sink) {
  std::lock_guard lock(holder().mutex);
  holder().sink = std::move(sink);
}

void NANOLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string line = render(format, arguments);
  va_end(arguments);
  emit(NANODiagnosticChannel::systemLog, line);
}

void NANOPrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string line = render(format, arguments);
  va_end(arguments);
  emit(NANODiagnosticChannel::standardOutput, line);
}
