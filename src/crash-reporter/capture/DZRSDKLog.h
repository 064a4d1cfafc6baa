#pragma once
// The crash reporter's own diagnostic log, "sdk.log" in the current report folder. Safe inside a signal
// handler: each line is formatted into a buffer on the stack and written with one write(2) on a
// descriptor opened once. Lines look like "WARN  [function:line] message".
//
// The format understands %d %i %u %x %X %p %s %c and %%, with an optional '0' flag, a width and any length
// modifier (hh h l ll z j t q); the arguments are typed, so the modifier never has to match the argument.
// %p prints "0x" and lowercase hexadecimal, %s of a null pointer prints "(null)". Anything else is written
// as it stands, consuming no argument.
#include <cstddef>
#include <cstdint>
#include <type_traits>

enum DZRLogLevel : std::uint32_t {
  DZRLogLevelDebug = 1,
  DZRLogLevelInfo = 2,
  DZRLogLevelWarning = 3,
  DZRLogLevelError = 4,
};

// One argument of a log line: an integer (with its width and signedness), a pointer or a C string.
struct DZRLogArgument {
  enum class Kind : std::uint8_t { Signed, Unsigned, Pointer, String };
  Kind kind = Kind::Unsigned;
  std::uint8_t bytes = 8;  // width of an integer
  std::uint64_t bits = 0;
  const char* text = nullptr;

  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  DZRLogArgument(I value)
      : kind(std::is_signed_v<I> ? Kind::Signed : Kind::Unsigned),
        bytes(sizeof(I)),
        bits(static_cast<std::uint64_t>(value)) {}
  template <class E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  DZRLogArgument(E value) : DZRLogArgument(static_cast<std::underlying_type_t<E>>(value)) {}
  DZRLogArgument(const char* value) : kind(Kind::String), text(value) {}
  DZRLogArgument(char* value) : kind(Kind::String), text(value) {}
  DZRLogArgument(const void* value) : kind(Kind::Pointer), bits(reinterpret_cast<std::uintptr_t>(value)) {}
  DZRLogArgument(std::nullptr_t) : kind(Kind::Pointer) {}
};

// Formats "<prefix>[function:line] message\n" into buffer (always terminated, cut to fit, ending with a
// line feed when there is room for one); answers the length written.
std::size_t DZRFormatLogLine(char* buffer, std::size_t capacity, std::uint32_t level, const char* function, int line,
                             const char* format, const DZRLogArgument* arguments, std::size_t count);
// The message alone, for callers that need the formatter without a prefix.
std::size_t DZRFormatLogMessage(char* buffer, std::size_t capacity, const char* format,
                                const DZRLogArgument* arguments, std::size_t count);

// Writes one line to sdk.log; nothing before the crash context exists or when the level is below the
// context's internal log level.
void DZRDiagnosticLogArguments(std::uint32_t level, const char* function, int line, const char* format,
                               const DZRLogArgument* arguments, std::size_t count);

template <class... Args>
void DZRDiagnosticLog(std::uint32_t level, const char* function, int line, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    DZRDiagnosticLogArguments(level, function, line, format, nullptr, 0);
  } else {
    const DZRLogArgument arguments[] = {DZRLogArgument(args)...};
    DZRDiagnosticLogArguments(level, function, line, format, arguments, sizeof...(Args));
  }
}

#define DZR_SDK_LOG_DEBUG(...) DZRDiagnosticLog(DZRLogLevelDebug, __func__, __LINE__, __VA_ARGS__)
#define DZR_SDK_LOG_INFO(...) DZRDiagnosticLog(DZRLogLevelInfo, __func__, __LINE__, __VA_ARGS__)
#define DZR_SDK_LOG_WARN(...) DZRDiagnosticLog(DZRLogLevelWarning, __func__, __LINE__, __VA_ARGS__)
#define DZR_SDK_LOG_ERROR(...) DZRDiagnosticLog(DZRLogLevelError, __func__, __LINE__, __VA_ARGS__)
