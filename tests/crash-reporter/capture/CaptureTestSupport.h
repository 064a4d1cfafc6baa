#pragma once
// What the capture tests share: reading a report file through python3's json module, and the crashing
// child.
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "support/ChildProcess.h"

namespace capture_test {

// The lines of a report file as python3's json module parsed them; a test failure (and an empty array)
// when any line is not a JSON object with one key. With casesFile, also the byte-exact checks of
// check_report_lines.py.
platform::Value::Array readLinesWithPython(const std::string& path, const std::string& casesFile = {});

// The section of the first line named section, or null.
const platform::Value* findSection(const platform::Value::Array& lines, const std::string& section);

std::string readWholeFile(const std::string& path);

// Runs the crashing child with the arguments.
testsupport::ProcessResult runChild(const std::vector<std::string>& arguments, const std::string& workingDirectory);

}  // namespace capture_test
