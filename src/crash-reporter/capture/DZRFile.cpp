/*
 * Implements the report-file writer and reader declared in DZRFile.h. Every write funnels through
 * writeRaw, which either writes straight to the descriptor or fills the heap buffer and flushes it
 * when full, so a buffered file must be flushed or closed before its bytes reach disk. JSON
 * structure is tracked by two fields only: collectionDepth counts open objects and arrays, and
 * needComma says a value was already written at the current level. Each element calls beginElement
 * first, and each finished value sets needComma. Reading splits the file at line feeds and parses
 * each line on its own.
 */
#include "crash-reporter/capture/DZRFile.h"

#include "crash-reporter/capture/DZRSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "crash-reporter/capture/DZRSDKLog.h"
#include "crash-reporter/capture/safe/RawFile.h"
#include "crash-reporter/capture/safe/SafeMemory.h"
#include "platform/files/Files.h"
#include "platform/foundation/ValueJson.h"

using crash_capture::RawFile;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// bytesWritten grows only when writeAll reports success, so a failed write adds nothing to the
// count.
bool writeToDescriptor(DZRFile* file, const char* bytes, std::size_t length) {
  if (!RawFile::writeAll(file->fd, bytes, length)) return false;
  file->bytesWritten += length;
  return true;
}

void writeRaw(DZRFile* file, const char* bytes, std::size_t length) {
  // A null or unopened file is ignored here, so every JSON helper can be called on a file whose
  // open failed.
  if (file == nullptr || file->fd < 0 || length == 0) return;
  if (!file->bufferWrites || file->writeBuffer == nullptr) {
    writeToDescriptor(file, bytes, length);
    return;
  }
  // The buffer keeps one byte to spare.
  constexpr std::size_t usable = kDZRFileWriteBufferSize - 1;
  // Example: with 999 usable bytes and 990 already buffered, a 20-byte write copies 9 bytes and
  // flushes 999. The remaining 11 bytes then fit on the next pass.
  while (length > 0) {
    if (file->writeBufferLength + length <= usable) {
      std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, length);
      file->writeBufferLength += length;
      return;
    }
    // room can be 0 when the buffer is exactly full; the pass then copies nothing and only
    // flushes.
    std::size_t room = usable - file->writeBufferLength;
    std::memcpy(file->writeBuffer + file->writeBufferLength, bytes, room);
    file->writeBufferLength += room;
    DZRFileFlushWriteBuffer(file);
    bytes += room;
    length -= room;
  }
}

void writeText(DZRFile* file, const char* text) { writeRaw(file, text, std::strlen(text)); }

// Digits are produced from the lowest place upward, into a zeroed buffer, from its end downward.
void writeUnsigned(DZRFile* file, std::uint64_t value, unsigned base) {
  // Twenty places hold the largest uint64 in base 10, which has 20 digits. The do loop runs at
  // least once, so zero is written as "0". Example: for 305, '5', '0' and '3' land at indices 19,
  // 18 and 17, and 3 bytes are written from index 17.
  char digits[21] = {};
  std::size_t at = 20;
  do {
    digits[--at] = kHexDigits[value % base];
    value /= base;
  } while (value != 0 && at > 0);
  writeRaw(file, digits + at, 20 - at);
}

void writeSigned(DZRFile* file, std::int64_t value) {
  if (value < 0) {
    writeRaw(file, "-", 1);
    // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN: 9223372036854775808,
    // which the signed negation would overflow.
    writeUnsigned(file, 0 - static_cast<std::uint64_t>(value), 10);
  } else {
    writeUnsigned(file, static_cast<std::uint64_t>(value), 10);
  }
}

// Length of the valid UTF-8 sequence starting at text[0] (1 to 4), or 0 when it is not one.
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t available) {
  unsigned char lead = text[0];
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // Leads 0xC0 and 0xC1 are excluded because they can only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is rejected, so each of its bytes is escaped on its
  // own.
  if (available < length) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  }
  return length;
}

// A JSON string literal of the bytes, collected in a small stack buffer between writes.
void writeEscaped(DZRFile* file, const char* value, std::size_t length) {
  // Each put flushes first when it would not fit. The largest put is 6 bytes, so out never
  // overflows.
  char out[128];
  std::size_t used = 0;
  auto flushIfNeeded = [&](std::size_t need) {
    if (used + need > sizeof out) {
      writeRaw(file, out, used);
      used = 0;
    }
  };
  auto put = [&](const char* bytes, std::size_t n) {
    flushIfNeeded(n);
    std::memcpy(out + used, bytes, n);
    used += n;
  };
  put("\"", 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(value);
  std::size_t i = 0;
  while (i < length) {
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      put(escaped, 2);
      ++i;
    } else if (c >= 0x20 && c < 0x80) {
      put(reinterpret_cast<const char*>(bytes + i), 1);
      ++i;
    } else if (c >= 0x80 && utf8SequenceLength(bytes + i, length - i) != 0) {
      std::size_t n = utf8SequenceLength(bytes + i, length - i);
      put(reinterpret_cast<const char*>(bytes + i), n);
      i += n;
    } else {
      // A control byte, or a byte that is not part of valid UTF-8: its number as a code point.
      const char escaped[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      put(escaped, 6);
      ++i;
    }
  }
  put("\"", 1);
  // Writes the remainder still in out, including the closing quote.
  writeRaw(file, out, used);
}

void writeHex(DZRFile* file, const char* value) {
  if (value == nullptr) {
    writeText(file, "null");
    return;
  }
  writeRaw(file, "\"", 1);
  // Holds 16 input bytes as 32 digits. Example: "A" (0x41) is written as "41".
  char chunk[32];
  std::size_t used = 0;
  // Stops at the first NUL, so only the bytes before it are encoded.
  for (const auto* at = reinterpret_cast<const unsigned char*>(value); *at != 0; ++at) {
    chunk[used++] = kHexDigits[*at >> 4];
    chunk[used++] = kHexDigits[*at & 0xF];
    if (used == sizeof chunk) {
      writeRaw(file, chunk, used);
      used = 0;
    }
  }
  writeRaw(file, chunk, used);
  writeRaw(file, "\"", 1);
}

void writeCString(DZRFile* file, const char* value) {
  if (value == nullptr) {
    writeText(file, "null");
  } else {
    writeEscaped(file, value, std::strlen(value));
  }
}

void beginElement(DZRFile* file) {
  if (file->needComma) writeRaw(file, ",", 1);
}

void collectionStart(DZRFile* file, char opening) {
  // An opened collection counts as an element of its parent, so it takes a comma when needed. Its
  // own first element then starts without one.
  beginElement(file);
  writeRaw(file, &opening, 1);
  ++file->collectionDepth;
  file->needComma = false;
}

void collectionEnd(DZRFile* file, char closing) {
  // The closed collection is now a finished value of its parent, so needComma becomes true. At
  // depth 1 a section's outer object has ended and the next line starts fresh instead. The depth
  // guard keeps an extra close from wrapping the counter below zero.
  writeRaw(file, &closing, 1);
  if (file->collectionDepth >= 1) {
    // A closed top-level value needs no comma after it.
    file->needComma = file->collectionDepth != 1;
    --file->collectionDepth;
  }
}

// The errno's symbolic name ("ENOSPC"): a constant string, unlike strerror, which may translate (and
// allocate) and so has no place in a signal handler.
const char* errorName(int number) {
  // strerrorname_np returns null for a number it does not know, hence the fallback.
  const char* name = ::strerrorname_np(number);
  return name ? name : "unknown error";
}

}  // namespace

bool DZRFileInitWithPath(DZRFile* file, const char* path, bool bufferWrites) {
  return DZRFileInitWithPathMode(file, path, true, bufferWrites);
}

bool DZRFileInitWithPathMode(DZRFile* file, const char* path, bool append, bool bufferWrites) {
  if (file == nullptr) {
    DZR_SDK_LOG_ERROR("Error: file is null");
    return false;
  }
  *file = DZRFile{};
  // The file is created readable and writable by the owner only (0600).
  file->fd = RawFile::open(path, append ? RawFile::kAppendFlags : RawFile::kTruncateFlags, 0600);
  if (file->fd < 0) {
    DZR_SDK_LOG_ERROR("Error: Unable to open file %s", errorName(errno));
    DZR_SDK_LOG_ERROR("Error: file descriptor invalid");
    return false;
  }
  if (bufferWrites) {
    file->writeBuffer = static_cast<char*>(std::malloc(kDZRFileWriteBufferSize));
    if (file->writeBuffer == nullptr) {
      DZRErrorLog("Unable to malloc in DZRFileInit");
      RawFile::close(file->fd);
      *file = DZRFile{};
      return false;
    }
    file->bufferWrites = true;
  }
  if (append) {
    // bytesWritten starts at the existing size so that DZRFileCloseWithOffset reports the file's
    // length. A size of zero or an error leaves it at 0.
    std::int64_t size = RawFile::size(file->fd);
    if (size > 0) file->bytesWritten = static_cast<std::uint64_t>(size);
  }
  return true;
}

void DZRFileFlushWriteBuffer(DZRFile* file) {
  if (file == nullptr || file->writeBuffer == nullptr || file->writeBufferLength == 0) return;
  writeToDescriptor(file, file->writeBuffer, file->writeBufferLength);
  file->writeBufferLength = 0;
}

bool DZRFileCloseWithOffset(DZRFile* file, std::uint64_t* offset) {
  if (file == nullptr || file->fd < 0) return false;
  // The flush must come before free, or bytes still in the buffer would be lost.
  DZRFileFlushWriteBuffer(file);
  std::free(file->writeBuffer);
  file->writeBuffer = nullptr;
  if (offset != nullptr) *offset = file->bytesWritten;
  bool closed = RawFile::close(file->fd);
  if (!closed) DZR_SDK_LOG_ERROR("Error: Unable to close file %s", errorName(errno));
  *file = DZRFile{};
  return closed;
}

bool DZRFileClose(DZRFile* file) { return DZRFileCloseWithOffset(file, nullptr); }

bool DZRFileIsOpen(const DZRFile* file) { return file != nullptr && file->fd >= 0; }

void DZRFileWriteSectionStart(DZRFile* file, const char* name) {
  // The section's value, usually an object, is written by the caller after the key.
  // DZRFileWriteSectionEnd then closes the outer object.
  DZRFileWriteHashStart(file);
  DZRFileWriteHashKey(file, name);
}

void DZRFileWriteSectionEnd(DZRFile* file) {
  DZRFileWriteHashEnd(file);
  // The line feed comes after depth has returned to 0, so it ends the section's line and needs no
  // comma.
  writeRaw(file, "\n", 1);
}

void DZRFileWriteHashStart(DZRFile* file) { collectionStart(file, '{'); }
void DZRFileWriteHashEnd(DZRFile* file) { collectionEnd(file, '}'); }
void DZRFileWriteArrayStart(DZRFile* file) { collectionStart(file, '['); }
void DZRFileWriteArrayEnd(DZRFile* file) { collectionEnd(file, ']'); }

void DZRFileWriteHashKey(DZRFile* file, const char* key) {
  beginElement(file);
  writeCString(file, key);
  writeRaw(file, ":", 1);
  // Reset so that the value after the colon is not preceded by a comma.
  file->needComma = false;
}

void DZRFileWriteHashEntryUint64(DZRFile* file, const char* key, std::uint64_t value) {
  DZRFileWriteHashKey(file, key);
  writeUnsigned(file, value, 10);
  file->needComma = true;
}

void DZRFileWriteHashEntryInt64(DZRFile* file, const char* key, std::int64_t value) {
  DZRFileWriteHashKey(file, key);
  writeSigned(file, value);
  file->needComma = true;
}

void DZRFileWriteHashEntryBoolean(DZRFile* file, const char* key, bool value) {
  DZRFileWriteHashKey(file, key);
  writeText(file, value ? "true" : "false");
  file->needComma = true;
}

void DZRFileWriteHashEntryString(DZRFile* file, const char* key, const char* value) {
  DZRFileWriteHashKey(file, key);
  writeCString(file, value);
  file->needComma = true;
}

void DZRFileWriteHashEntryNSString(DZRFile* file, const char* key, const std::optional<std::string>& value) {
  DZRFileWriteHashKey(file, key);
  if (value) {
    writeEscaped(file, value->data(), value->size());
  } else {
    writeText(file, "null");
  }
  file->needComma = true;
}

void DZRFileWriteHashEntryNSStringUnlessNilOrEmpty(DZRFile* file, const char* key,
                                                   const std::optional<std::string>& value) {
  // An empty or absent value writes neither key nor value, leaving needComma unchanged.
  if (value && !value->empty()) DZRFileWriteHashEntryNSString(file, key, value);
}

void DZRFileWriteHashEntryHexEncodedString(DZRFile* file, const char* key, const char* value) {
  DZRFileWriteHashKey(file, key);
  writeHex(file, value);
  file->needComma = true;
}

void DZRFileWriteArrayEntryUint64(DZRFile* file, std::uint64_t value) {
  beginElement(file);
  writeUnsigned(file, value, 10);
  file->needComma = true;
}

void DZRFileWriteArrayEntryString(DZRFile* file, const char* value) {
  beginElement(file);
  writeCString(file, value);
  file->needComma = true;
}

void DZRFileWriteArrayEntryHexEncodedString(DZRFile* file, const char* value) {
  beginElement(file);
  writeHex(file, value);
  file->needComma = true;
}

std::optional<std::vector<platform::Value>> DZRFileReadSections(const char* path, bool deleteOnFailure,
                                                                const DZRFileSectionMap& map) {
  // The path pointer is checked for readability before it is handed to the file layer.
  if (!crash_capture::SafeMemory::isValidPointer(reinterpret_cast<std::uintptr_t>(path))) {
    DZRErrorLog("Error: input path is invalid");
    return std::nullopt;
  }
  auto text = platform::files::readFile(path);
  if (!text) {
    if (deleteOnFailure) ::unlink(path);
    DZRErrorLog("Unable to read file %@", path);
    return std::nullopt;
  }
  std::vector<platform::Value> sections;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // With no further line feed the rest becomes empty and the loop ends. A last line without a
    // trailing line feed is still parsed.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) continue;
    auto parsed = platform::parseJson(line);
    if (!parsed) continue;
    if (map) {
      auto mapped = map(std::move(parsed).value());
      // A mapped result of nullopt drops the section and leaves the others in place.
      if (mapped) sections.push_back(std::move(*mapped));
    } else {
      sections.push_back(std::move(parsed).value());
    }
  }
  return sections;
}

std::optional<std::string> DZRFileHexEncodeString(const char* value) {
  // A null string gives nullopt rather than an empty string, so callers can tell the two apart.
  if (value == nullptr) return std::nullopt;
  return DZRNSDataToNSString(value);
}

std::optional<std::string> DZRFileHexDecodeString(const char* value) {
  if (value == nullptr) return std::nullopt;
  return DZRHexDecode(value);
}

bool DZRUnlinkIfExists(const char* path) { return RawFile::unlinkIfExists(path); }
