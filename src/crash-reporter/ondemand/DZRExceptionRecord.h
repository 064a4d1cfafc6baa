#pragma once
// Recording custom exceptions without ending the process: into this run's report (non-fatal), or as a
// report folder of their own that can be sent at once (on demand).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "crash-reporter/ondemand/DZOExceptionModel.h"
#include "crash-reporter/ondemand/DZRExceptionLine.h"

class DZRFileManager;

inline constexpr const char* kDZROnDemandRecordedExceptionsKey = "com.dazuvazorir.on-demand.recorded-exceptions";
inline constexpr const char* kDZROnDemandDroppedExceptionsKey = "com.dazuvazorir.on-demand.dropped-exceptions";
inline constexpr const char* kDZRCustomFatalFileName = "custom_fatal.dzrecord";

// A non-fatal exception (type "unknown" or "custom") into the custom-exception files of this run's
// report; dropped silently before the capture is installed. Fatal types are the terminate handler's.
void DZRExceptionRecord(std::uint32_t type, std::string_view name, std::string_view reason,
                        const std::vector<DZOStackFrame>& frames);
// The model's name, reason and stack as a custom exception.
void DZRExceptionRecordModel(const DZOExceptionModel& model);

// A new report folder under the file manager's active folder: a copy of this run's report that takes
// over its pending custom exceptions, the on-demand counts, the exception and the state of the process.
// Answers the new folder, or none when the capture is not installed or the report could not be written.
std::optional<std::filesystem::path> DZRExceptionRecordOnDemand(std::uint32_t type, std::string_view name,
                                                                std::string_view reason,
                                                                const std::vector<DZOStackFrame>& frames, bool fatal,
                                                                std::int32_t recordedCount, std::int32_t droppedCount,
                                                                const DZRFileManager& fileManager);
std::optional<std::filesystem::path> DZRExceptionRecordOnDemandModel(const DZOExceptionModel& model,
                                                                     std::int32_t recordedCount,
                                                                     std::int32_t droppedCount,
                                                                     const DZRFileManager& fileManager);
