#pragma once
// What the start-up tests and their child programs share: launching a child against the test's server, and
// text hex-encoded as the crash reporter's record files keep their values.
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopbackHttpServer.h"

namespace startup_test {

inline std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The child's arguments: the mode, the server's origin and the CA file that trusts it.
inline std::vector<std::string> childArguments(const std::string& program, const std::string& mode,
                                               const testsupport::LoopbackHttpServer& server) {
  return {program, mode, server.origin(), server.caCertificatePath()};
}

// Runs the child to its end; a crash is the child's own, not the sanitizer's.
inline testsupport::ProcessResult runChild(const std::vector<std::string>& arguments) {
  testsupport::ProcessOptions options;
  options.timeoutSeconds = 240;
  testsupport::leaveCrashSignalsToTheChild(options);
  return testsupport::runProcess(arguments, options);
}

}  // namespace startup_test
