/*
 * Formats the reporter's diagnostic lines into fixed stack buffers and appends them to the log
 * file. Out collects characters up to its capacity and silently drops the rest. formatInto walks
 * the printf-like format and takes DZRLogArgument entries in order, one per understood conversion.
 * DZRFormatLogLine adds the level prefix and "[function:line]" around that message.
 * DZRDiagnosticLogArguments filters by level, opens the log descriptor on first use, shares it
 * through the writable context, and hands each finished line to one writeAll.
 */
#include "crash-reporter/capture/DZRSDKLog.h"

#include <unistd.h>

#include <cstring>

#include "crash-reporter/capture/DZRContext.h"
#include "crash-reporter/capture/safe/RawFile.h"
#include "crash-reporter/capture/safe/SafeMemory.h"

namespace {

// Indexed by value % base, so only bases up to 16 work.
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
// Longer lines are cut to 1023 bytes plus the terminating zero.
constexpr std::size_t kLineCapacity = 1024;

// Appends to a fixed buffer, dropping what does not fit (one byte stays for the terminating zero).
struct Out {
  char* buffer;
  std::size_t capacity;
  std::size_t length = 0;

  void put(char c) {
    // length + 1 < capacity keeps the last byte free for the zero. With capacity 0 or 1, nothing
    // is stored.
    if (length + 1 < capacity) buffer[length++] = c;
  }
  void put(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(text[i]);
  }
  void put(const char* text) {
    while (*text) put(*text++);
  }
  // Digits are produced least significant first and emitted in reverse; 24 slots cover the 20
  // decimal digits of a 64-bit value. Spaces pad before the sign and zeros after it. For example,
  // -42 at width 5 gives "  -42", or "-0042" with zeroPad.
  void number(std::uint64_t value, unsigned base, bool upper, bool negative, unsigned width, bool zeroPad) {
    const char* table = upper ? kUpperDigits : kLowerDigits;
    char digits[24];
    std::size_t count = 0;
    // do/while so that zero still prints "0".
    do {
      digits[count++] = table[value % base];
      value /= base;
    } while (value != 0);
    std::size_t used = count + (negative ? 1 : 0);
    if (!zeroPad) {
      for (; used < width; ++used) put(' ');
    }
    if (negative) put('-');
    if (zeroPad) {
      for (; used < width; ++used) put('0');
    }
    while (count > 0) put(digits[--count]);
  }
};

std::uint64_t maskTo(std::uint64_t bits, std::uint8_t bytes) {
  // Keeps the low bytes * 8 bits. For example, an int8_t -1 stored as all ones with bytes 1
  // becomes 0xFF, so %u prints 255. Widths of 8 or more skip the mask, because a shift by 64 is
  // undefined.
  return bytes >= 8 ? bits : bits & ((std::uint64_t{1} << (bytes * 8)) - 1);
}

std::int64_t signExtend(std::uint64_t bits, std::uint8_t bytes) {
  if (bytes >= 8) return static_cast<std::int64_t>(bits);
  unsigned shift = 64 - bytes * 8;
  // Moves the argument's top bit to bit 63 and shifts back arithmetically. For example, bits 0xFF
  // with bytes 1 uses shift 56 and gives -1.
  return static_cast<std::int64_t>(bits << shift) >> shift;
}

// next counts consumed arguments. A null format produces no output.
void formatInto(Out& out, const char* format, const DZRLogArgument* arguments, std::size_t count) {
  std::size_t next = 0;
  for (const char* at = format; at && *at; ++at) {
    if (*at != '%') {
      out.put(*at);
      continue;
    }
    const char* start = at++;
    if (*at == '%') {
      out.put('%');
      continue;
    }
    bool zeroPad = false;
    if (*at == '0') {
      zeroPad = true;
      ++at;
    }
    unsigned width = 0;
    while (*at >= '0' && *at <= '9') width = width * 10 + static_cast<unsigned>(*at++ - '0');
    while (*at == 'h' || *at == 'l' || *at == 'z' || *at == 'j' || *at == 't' || *at == 'q') ++at;
    char conversion = *at;
    bool known = conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'x' ||
                 conversion == 'X' || conversion == 'p' || conversion == 's' || conversion == 'c';
    if (!known) {
      // Not understood: written as it stands, consuming no argument.
      if (conversion == 0) {
        // A format ending inside a directive copies the rest from '%' on, so "50%" prints "50%",
        // and formatting stops there.
        out.put(start);
        return;
      }
      // An unknown conversion such as "%5f" is copied with its flag and width: at - start + 1
      // characters.
      out.put(start, static_cast<std::size_t>(at - start + 1));
      continue;
    }
    if (next >= count) {
      // Conversions beyond the supplied arguments print "(missing)", and surplus arguments are
      // ignored.
      out.put("(missing)");
      continue;
    }
    const DZRLogArgument& argument = arguments[next++];
    using Kind = DZRLogArgument::Kind;
    switch (conversion) {
      case 's':
        if (argument.kind == Kind::String) {
          out.put(argument.text ? argument.text : "(null)");
        } else {
          // A non-string argument still uses up its slot.
          out.put("(not a string)");
        }
        break;
      case 'p':
        out.put("0x");
        // Prints the bits of any kind, ignoring width, so nullptr gives "0x0".
        out.number(argument.bits, 16, false, false, 0, false);
        break;
      case 'c':
        out.put(static_cast<char>(argument.bits));
        break;
      case 'd':
      case 'i':
        if (argument.kind == Kind::Signed) {
          std::int64_t value = signExtend(argument.bits, argument.bytes);
          // Negating in unsigned arithmetic keeps INT64_MIN valid: its magnitude is 2^63.
          std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
          out.number(magnitude, 10, false, value < 0, width, zeroPad);
        } else {
          // Unsigned and pointer arguments print their stored 64-bit value.
          out.number(argument.bits, 10, false, false, width, zeroPad);
        }
        break;
      case 'u':
        out.number(maskTo(argument.bits, argument.bytes), 10, false, false, width, zeroPad);
        break;
      default:  // x, X
        // Masked to the argument's width, so an int16_t -1 prints "ffff" (or "FFFF" for %X).
        out.number(maskTo(argument.bits, argument.bytes), 16, conversion == 'X', false, width, zeroPad);
        break;
    }
  }
}

const char* prefixFor(std::uint32_t level) {
  // Each prefix is five characters, so the messages line up. Any level outside the three named
  // ones prints "ERROR".
  switch (level) {
    case DZRLogLevelDebug: return "DEBUG";
    case DZRLogLevelInfo: return "INFO ";
    case DZRLogLevelWarning: return "WARN ";
    default: return "ERROR";
  }
}

}  // namespace

std::size_t DZRFormatLogMessage(char* buffer, std::size_t capacity, const char* format,
                                const DZRLogArgument* arguments, std::size_t count) {
  // Nothing is written, not even a zero, when there is no buffer or no room.
  if (buffer == nullptr || capacity == 0) return 0;
  Out out{buffer, capacity};
  formatInto(out, format, arguments, count);
  buffer[out.length] = 0;
  return out.length;
}

std::size_t DZRFormatLogLine(char* buffer, std::size_t capacity, std::uint32_t level, const char* function, int line,
                             const char* format, const DZRLogArgument* arguments, std::size_t count) {
  // Fewer than two bytes cannot hold both the line feed and the zero.
  if (buffer == nullptr || capacity < 2) return 0;
  // One byte is held back so the line always ends with a line feed.
  Out out{buffer, capacity - 1};
  out.put(prefixFor(level));
  out.put(" [");
  out.put(function ? function : "(null)");
  out.put(':');
  // The negation is done in 64 bits, so INT_MIN does not overflow.
  out.number(static_cast<std::uint64_t>(line < 0 ? -static_cast<std::int64_t>(line) : line), 10, false, line < 0, 0,
             false);
  out.put("] ");
  formatInto(out, format, arguments, count);
  // A line feed is added only when the message does not already end with one.
  if (out.length == 0 || buffer[out.length - 1] != '\n') buffer[out.length++] = '\n';
  buffer[out.length] = 0;
  return out.length;
}

void DZRDiagnosticLogArguments(std::uint32_t level, const char* function, int line, const char* format,
                               const DZRLogArgument* arguments, std::size_t count) {
  const DZRReadOnlyContext* context = DZRContextReadOnly();
  DZRWritableContext* writable = DZRContextWritable();
  if (context == nullptr || writable == nullptr) return;
  // The log path pointer is checked before being opened, because this also runs at crash time.
  if (!crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(context->logPath))) return;
  // Relaxed ordering is enough, since the level is only a filter.
  if (level < writable->internalLogLevel.load(std::memory_order_relaxed)) return;

  // -1 means the shared descriptor is not open yet.
  int fd = writable->internalLogFd.load();
  if (fd < 0) {
    // Opened once per process; a thread that loses the race closes its own descriptor.
    int opened = crash_capture::RawFile::openForAppend(context->logPath);
    if (opened < 0) return;
    int expected = -1;
    // On failure, expected receives the winning descriptor, which this thread then uses.
    if (writable->internalLogFd.compare_exchange_strong(expected, opened)) {
      fd = opened;
    } else {
      crash_capture::RawFile::close(opened);
      fd = expected;
    }
  }
  char buffer[kLineCapacity];
  std::size_t length = DZRFormatLogLine(buffer, sizeof buffer, level, function, line, format, arguments, count);
  // length covers the line feed but not the terminating zero.
  crash_capture::RawFile::writeAll(fd, buffer, length);
}
