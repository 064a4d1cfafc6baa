#pragma once
// The experiments service's answer as the engine receives it: encoded by protoc from the service's own
// message definition and gzip-compressed.
#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

// One experiment of the measurement engine's experiments SDK, whose flags are the given booleans.
std::string encodedExperimentsAnswer(std::int64_t experimentID, const std::map<std::string, bool>& flags);

}  // namespace testsupport
