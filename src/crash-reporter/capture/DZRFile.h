#pragma once
// The report file format: every file of a report folder is a sequence of lines, each line one JSON
// object with a single key, the section name, whose value is an object:
//   {"signal":{"number":11,"name":"SIGSEGV","time":1765530000}}\n
// The writer below is safe inside a signal handler (an unbuffered DZRFile allocates nothing; its only
// system calls are open, write, fstat and close). Plain strings are JSON-escaped on the way out: quotes,
// backslashes and control bytes as escapes, and every byte that is not part of valid UTF-8 as \u00XX
// (the code point of the same number), so a line always stays valid JSON. Text a user or another program
// supplies is written hex-encoded instead (two lowercase digits per byte) and decoded by the reader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-configuration/DZOLogger.h"
#include "platform/foundation/Value.h"

inline constexpr std::size_t kDZRFileWriteBufferSize = 1000;

// Owned by its caller (usually on its stack); used by one thread at a time.
struct DZRFile {
  int fd = -1;
  std::uint32_t collectionDepth = 0;  // open objects and arrays
  bool needComma = false;             // a value was written at the current level
  bool bufferWrites = false;
  char* writeBuffer = nullptr;        // kDZRFileWriteBufferSize bytes, only when bufferWrites
  std::uint64_t writeBufferLength = 0;
  std::uint64_t bytesWritten = 0;     // in append mode it starts at the file's size
};

// ---- opening and closing ----------------------------------------------------------------------------

// Append mode. bufferWrites takes a buffer from the heap: never from a signal handler.
bool DZRFileInitWithPath(DZRFile* file, const char* path, bool bufferWrites);
bool DZRFileInitWithPathMode(DZRFile* file, const char* path, bool append, bool bufferWrites);
bool DZRFileClose(DZRFile* file);
// Hands out the bytes written (the file's size in append mode) before closing.
bool DZRFileCloseWithOffset(DZRFile* file, std::uint64_t* offset);
bool DZRFileIsOpen(const DZRFile* file);
void DZRFileFlushWriteBuffer(DZRFile* file);

// ---- sections and collections -------------------------------------------------------------------------

void DZRFileWriteSectionStart(DZRFile* file, const char* name);
void DZRFileWriteSectionEnd(DZRFile* file);
void DZRFileWriteHashStart(DZRFile* file);
void DZRFileWriteHashEnd(DZRFile* file);
void DZRFileWriteArrayStart(DZRFile* file);
void DZRFileWriteArrayEnd(DZRFile* file);
void DZRFileWriteHashKey(DZRFile* file, const char* key);

// ---- entries of an object -----------------------------------------------------------------------------

void DZRFileWriteHashEntryUint64(DZRFile* file, const char* key, std::uint64_t value);
void DZRFileWriteHashEntryInt64(DZRFile* file, const char* key, std::int64_t value);
void DZRFileWriteHashEntryBoolean(DZRFile* file, const char* key, bool value);
// A null C string is written as null.
void DZRFileWriteHashEntryString(DZRFile* file, const char* key, const char* value);
// Not for signal handlers (the strings may hold any bytes, NUL included). An absent value is null.
void DZRFileWriteHashEntryNSString(DZRFile* file, const char* key, const std::optional<std::string>& value);
void DZRFileWriteHashEntryNSStringUnlessNilOrEmpty(DZRFile* file, const char* key,
                                                   const std::optional<std::string>& value);
void DZRFileWriteHashEntryHexEncodedString(DZRFile* file, const char* key, const char* value);

// ---- elements of an array -----------------------------------------------------------------------------

void DZRFileWriteArrayEntryUint64(DZRFile* file, std::uint64_t value);
void DZRFileWriteArrayEntryString(DZRFile* file, const char* value);
void DZRFileWriteArrayEntryHexEncodedString(DZRFile* file, const char* value);

// ---- reading (not for signal handlers) -----------------------------------------------------------------

using DZRFileSectionMap = std::function<std::optional<platform::Value>(platform::Value section)>;
// Every line that parses as JSON, in file order, each passed through map when given (a nullopt result
// drops it). A line that does not parse (the empty text after the last line feed, a line cut short by a
// crash) is skipped alone. Empty when the file cannot be read; with deleteOnFailure it is then removed.
std::optional<std::vector<platform::Value>> DZRFileReadSections(const char* path, bool deleteOnFailure,
                                                                const DZRFileSectionMap& map = nullptr);

// ---- hexadecimal text (not for signal handlers) ---------------------------------------------------------

// Two lowercase digits per byte; nothing for a null string.
std::optional<std::string> DZRFileHexEncodeString(const char* value);
// Pairs of digits (0-9, a-f, A-F) up to the first character that is not a digit or the last full pair.
std::optional<std::string> DZRFileHexDecodeString(const char* value);

// ---- files -------------------------------------------------------------------------------------------

// True when the file was removed or did not exist; errno tells why otherwise. Safe in a signal handler.
bool DZRUnlinkIfExists(const char* path);

// ---- console log (code that is not on a crash path) -------------------------------------------------------

inline constexpr const char* kDZRConsoleLogMessageCode = "I-DZR000000";

template <class... Args>
void DZRDebugLog(std::string_view format, const Args&... args) {
  DZOLogAtDebugLevel(kDZOLoggerServiceCrashReporter, kDZRConsoleLogMessageCode, format, args...);
}
template <class... Args>
void DZRInfoLog(std::string_view format, const Args&... args) {
  DZOLogAtInfoLevel(kDZOLoggerServiceCrashReporter, kDZRConsoleLogMessageCode, format, args...);
}
template <class... Args>
void DZRWarningLog(std::string_view format, const Args&... args) {
  DZOLogAtWarningLevel(kDZOLoggerServiceCrashReporter, kDZRConsoleLogMessageCode, format, args...);
}
template <class... Args>
void DZRErrorLog(std::string_view format, const Args&... args) {
  DZOLogAtErrorLevel(kDZOLoggerServiceCrashReporter, kDZRConsoleLogMessageCode, format, args...);
}
