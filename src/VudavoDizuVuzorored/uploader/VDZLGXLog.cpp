/*
 * Sends the uploader's log lines through a replaceable sink kept in an atomic function pointer, so
 * setSink and write need no lock; the default writes error-level lines to syslog.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"

#include <atomic>
#include <syslog.h>

namespace vdzlgx_log {
namespace {

void systemLog(long code, int level, const std::string& message) {
  if (level < kLevelError) {
    return; // the console shows error lines only
  }
  // The code is zero-padded to six digits: 1006 prints as I-VDZCOR001006.
  syslog(LOG_ERR, "[VudavoDizuVuzorored][I-VDZCOR%06ld] %s", code, message.c_str());
}

std::atomic<Sink> currentSink{&systemLog};

} // namespace

void setSink(Sink sink) { currentSink.store(sink != nullptr ? sink : &systemLog); }

void write(long code, int level, const std::string& message) { currentSink.load()(code, level, message); }

} // namespace vdzlgx_log
