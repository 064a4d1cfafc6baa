/*
 * Helpers shared by the capture tests. readLinesWithPython runs the CHECK_REPORT_LINES script
 * under python3 and parses its stdout as a JSON array, and findSection searches those parsed lines
 * by key. runChild launches CAPTURE_CHILD with the given arguments. readLinesWithPython records a
 * failure as a gtest expectation and returns an empty array, so the calling test keeps running and
 * sees no lines.
 */
#include "crash-reporter/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/foundation/ValueJson.h"

namespace capture_test {

platform::Value::Array readLinesWithPython(const std::string& path, const std::string& casesFile) {
  std::vector<std::string> argv{"python3", CHECK_REPORT_LINES, path};
  if (!casesFile.empty()) argv.push_back(casesFile);
  auto result = testsupport::runProcess(argv);
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  // A nonzero exit returns before parsing, so the output of a failed check is never read as JSON.
  if (!result.exitedWith(0)) return {};
  auto parsed = platform::parseJson(result.out);
  EXPECT_TRUE(parsed.ok() && parsed->isArray()) << result.out.substr(0, 500);
  if (!parsed.ok() || !parsed->isArray()) return {};
  return *parsed->array();
}

const platform::Value* findSection(const platform::Value::Array& lines, const std::string& section) {
  for (const auto& line : lines) {
    // The first line that holds the key wins, and any later line with the same key is ignored.
    if (const auto* found = line.find(section)) return found;
  }
  return nullptr;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

testsupport::ProcessResult runChild(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
  std::vector<std::string> argv{CAPTURE_CHILD};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testsupport::ProcessOptions options;
  options.workingDirectory = workingDirectory;  // a core file, if the system writes one, lands here
  options.timeoutSeconds = 60;
  testsupport::leaveCrashSignalsToTheChild(options);
  return testsupport::runProcess(argv, options);
}

}  // namespace capture_test
