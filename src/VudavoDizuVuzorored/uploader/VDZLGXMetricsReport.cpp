/*
 * Builds the metrics report message from VDZLGXMetricsInput, encodes it, then frees it. Dates
 * become whole-second milliseconds, cache sizes are clamped to int64, and the nested maps are
 * copied into calloc'ed arrays in the maps' key order. A failed allocation leaves that array's
 * count at zero instead of failing the report. The message's heap blocks and arrays are owned
 * locally and released by pb_free_message after encoding.
 */
#include "VudavoDizuVuzorored/uploader/VDZLGXMetricsReport.h"

#include "VudavoDizuVuzorored/uploader/VDZLGXEncode.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXLog.h"
#include "VudavoDizuVuzorored/uploader/VDZLGXMessages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// Clamps to INT64_MAX: 2^63 bytes becomes 9223372036854775807.
int64_t saturated(uint64_t value) {
  return static_cast<int64_t>(std::min<uint64_t>(value, std::numeric_limits<int64_t>::max()));
}

void fillSourceMetrics(const std::string& mappingID, const std::map<int64_t, int64_t>& counts,
                       VDZLGXSourceMetrics* source) {
  source->log_source = mappingID.empty() ? nullptr : VDZLGXBytesBlock(mappingID.data(), mappingID.size());
  if (counts.empty()) {
    return;
  }
  source->log_event_dropped =
      static_cast<VDZLGXDroppedEvents*>(std::calloc(counts.size(), sizeof(VDZLGXDroppedEvents)));
  // On allocation failure the count stays zero, so the source is sent with no drop entries. The
  // count is set only after the array exists, so pb_free_message never walks a null array.
  if (source->log_event_dropped == nullptr) {
    return;
  }
  source->log_event_dropped_count = static_cast<uint32_t>(counts.size());
  size_t i = 0;
  for (const auto& [reason, count] : counts) {
    source->log_event_dropped[i].events_dropped_count = count;
    source->log_event_dropped[i].reason = VDZLGXDropReasonOnWire(reason);
    ++i;
  }
}

} // namespace

uint32_t VDZLGXDropReasonOnWire(int64_t reason) {
  return reason >= 1 && reason <= 6 ? static_cast<uint32_t>(reason) : 0;
}

int64_t VDZLGXWholeSecondsMillis(double secondsSince1970) {
  // Whole seconds whose milliseconds fit 64 bits; beyond them the date is saturated.
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  if (std::isnan(secondsSince1970)) {
    return 0;
  }
  // maxSeconds is 9223372036854775, so 1e300 gives 9223372036854775000. NaN gives 0.
  if (secondsSince1970 >= static_cast<double>(maxSeconds)) {
    return maxSeconds * 1000;
  }
  if (secondsSince1970 <= -static_cast<double>(maxSeconds)) {
    return -maxSeconds * 1000;
  }
  // Truncates toward zero: -1.5 gives -1000 and 2.9 gives 2000.
  return static_cast<int64_t>(std::trunc(secondsSince1970)) * 1000;
}

std::vector<uint8_t> VDZLGXMetricsReportBytes(const VDZLGXMetricsInput& metrics) {
  VDZLGXMetricsReport report{};
  report.window.start_ms = VDZLGXWholeSecondsMillis(metrics.collectionStartSeconds);
  report.window.end_ms = VDZLGXWholeSecondsMillis(metrics.collectionEndSeconds);
  const auto& sources = metrics.droppedEventCounterByLogSource;
  if (!sources.empty()) {
    report.log_source_metrics =
        static_cast<VDZLGXSourceMetrics*>(std::calloc(sources.size(), sizeof(VDZLGXSourceMetrics)));
    if (report.log_source_metrics != nullptr) {
      report.log_source_metrics_count = static_cast<uint32_t>(sources.size());
      size_t i = 0;
      for (const auto& [mappingID, counts] : sources) {
        fillSourceMetrics(mappingID, counts, &report.log_source_metrics[i++]);
      }
    }
  }
  report.global_metrics.storage_metrics.current_cache_size_bytes = saturated(metrics.currentCacheSize);
  report.global_metrics.storage_metrics.max_cache_size_bytes = saturated(metrics.maxCacheSize);
  const std::string& bundle = metrics.bundleIdentifier;
  report.app_namespace = bundle.empty() ? nullptr : VDZLGXBytesBlock(bundle.data(), bundle.size());
  std::vector<uint8_t> bytes =
      VDZLGXEncodeMessage(VDZLGXMetricsReport_fields, &report, vdzlgx_log::kCodeMetricsEncoding);
  // Frees every block and array built above. This runs after encoding, since the encoder reads
  // them.
  pb_free_message(VDZLGXMetricsReport_fields, &report);
  return bytes;
}
