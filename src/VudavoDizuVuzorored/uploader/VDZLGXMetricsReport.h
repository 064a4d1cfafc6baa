// The wire form of the transport's drop metrics: the payload of the metrics event that rides along with
// every batch upload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the report reads of the transport's metrics.
struct VDZLGXMetricsInput {
  double collectionStartSeconds = 0; // since 1970
  double collectionEndSeconds = 0;
  // mapping ID → drop reason → number of events dropped
  std::map<std::string, std::map<int64_t, int64_t>> droppedEventCounterByLogSource;
  uint64_t currentCacheSize = 0; // bytes
  uint64_t maxCacheSize = 0;
  std::string bundleIdentifier; // empty when there is none
};

// The mapping ID of the metrics event.
inline constexpr const char* kVDZLGXMetricsMappingID = "1710";

// The encoded report; encoding failures are logged and give the bytes written before them.
std::vector<uint8_t> VDZLGXMetricsReportBytes(const VDZLGXMetricsInput& metrics);

// A drop reason as the service knows it: 1 to 6 as they are, anything else 0.
uint32_t VDZLGXDropReasonOnWire(int64_t reason);
// Whole seconds of a date (fraction cut off) times 1000, saturated.
int64_t VDZLGXWholeSecondsMillis(double secondsSince1970);
