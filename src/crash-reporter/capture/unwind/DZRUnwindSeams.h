#pragma once
// The three services the unwinder takes from the rest of the crash reporter, as plain function pointers
// so they can be swapped without allocation or locks: the safe memory read, the lookup of the image (and
// its unwind tables) that holds an address, and the diagnostic log. Each has a default of its own; set
// them before the crash handlers are installed, never while an unwind runs.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace crash_unwind {

// Copies length bytes from source to destination; false when any byte cannot be read. Must not fault.
using DZRUnwindReadMemoryFunction = bool (*)(const void* source, void* destination, std::size_t length);

// One loaded image as far as unwinding needs it. All values are absolute addresses of this process.
struct DZRUnwindImage {
  std::uintptr_t loadAddress = 0;   // what the loader added to the image's link-time addresses
  std::uintptr_t ehFrameHdr = 0;    // the image's .eh_frame_hdr; below 4096 when it has none
  std::uintptr_t ehFrameHdrSize = 0;
  // The mapped, readable range that holds the unwind tables; every parse stays inside it.
  std::uintptr_t tablesStart = 0;
  std::uintptr_t tablesEnd = 0;
};

// True when address lies in the executable code of a known image; fills image.
using DZRUnwindFindImageFunction = bool (*)(std::uintptr_t address, DZRUnwindImage* image);

// Log levels of the lines: 1 debug, 2 info, 3 warning, 4 error.
enum DZRUnwindLogLevel : std::uint32_t { kUnwindLogDebug = 1, kUnwindLogInfo = 2, kUnwindLogWarning = 3, kUnwindLogError = 4 };

// One log line: the printf-style format and its values in the order of its conversions, each widened to
// 64 bits (a %s value is the const char* of the text, a %c value the character code).
using DZRUnwindLogFunction = void (*)(std::uint32_t level, const char* function, int line, const char* format,
                                      const std::uint64_t* values, std::size_t count);

// Passing nullptr restores the default: crash_capture::SafeMemory::read; the image table of
// DZRUnwindImageTable.h; no logging.
void DZRUnwindSetReadMemoryFunction(DZRUnwindReadMemoryFunction function);
void DZRUnwindSetFindImageFunction(DZRUnwindFindImageFunction function);
void DZRUnwindSetLogFunction(DZRUnwindLogFunction function);

// Through the seams. The read refuses any source below 4096 before asking the read function.
bool DZRUnwindReadMemory(std::uintptr_t source, void* destination, std::size_t length);
bool DZRUnwindReadWord(std::uintptr_t source, std::uint64_t* value);
bool DZRUnwindFindImage(std::uintptr_t address, DZRUnwindImage* image);
void DZRUnwindLogValues(std::uint32_t level, const char* function, int line, const char* format,
                        const std::uint64_t* values, std::size_t count);

namespace detail {
template <class T>
std::uint64_t logValue(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::uintptr_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}
}  // namespace detail

template <class... Args>
void DZRUnwindLog(std::uint32_t level, const char* function, int line, const char* format, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    DZRUnwindLogValues(level, function, line, format, nullptr, 0);
  } else {
    const std::uint64_t values[] = {detail::logValue(args)...};
    DZRUnwindLogValues(level, function, line, format, values, sizeof...(Args));
  }
}

}  // namespace crash_unwind

#define DZR_UNWIND_LOG_DEBUG(...) ::crash_unwind::DZRUnwindLog(::crash_unwind::kUnwindLogDebug, __func__, __LINE__, __VA_ARGS__)
#define DZR_UNWIND_LOG_WARN(...) ::crash_unwind::DZRUnwindLog(::crash_unwind::kUnwindLogWarning, __func__, __LINE__, __VA_ARGS__)
#define DZR_UNWIND_LOG_ERROR(...) ::crash_unwind::DZRUnwindLog(::crash_unwind::kUnwindLogError, __func__, __LINE__, __VA_ARGS__)
// Messages logged under a caller's name, where the text belongs to an outer step.
#define DZR_UNWIND_LOG_AS(level, function, ...) ::crash_unwind::DZRUnwindLog(level, function, __LINE__, __VA_ARGS__)
