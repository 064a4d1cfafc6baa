#pragma once
// Crash events still in the transport's storage, waiting or in a batch: what the child programs of the
// crash pipeline tests report after a launch.
#include <filesystem>
#include <string>
#include <system_error>

#include "crash-reporter/reports/DZRReportUploader.h"
#include "platform/files/Files.h"

namespace crash_test {

inline std::size_t visibleEntries(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    count += entry.path().filename().string()[0] != '.';
  }
  return count;
}

inline std::size_t storedCrashEvents() {
  const std::filesystem::path storage =
      platform::files::cachesDirectory() / "duzeva-sdks-events" / "VDZCORFlatFileStorage";
  return visibleEntries(storage / "vdz_event_data" / std::to_string(kDZRReportTransportTarget)) +
         visibleEntries(storage / "vdz_batch_data");
}

}  // namespace crash_test
