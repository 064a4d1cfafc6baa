/*
 * Reads fixed-size integers, LEB128 values, strings and EH-encoded pointers straight out of mapped
 * memory through a cursor. Every read first checks, through has, that its bytes lie before end, so
 * a table that is short or lies about its sizes makes the read fail instead of running past the
 * range. readEncodedPointer builds on the integer readers, then adds the encoding's relative base
 * and follows its optional indirection.
 */
#include "crash-reporter/capture/unwind/DZRDwarfReader.h"

#include <cstring>

#include "crash-reporter/capture/unwind/DZRUnwindSeams.h"

namespace crash_unwind {

namespace {
// Copies with memcpy so values at unaligned table addresses need no aligned load; on failure the
// position does not move.
template <class T>
bool readPlain(DZRDwarfCursor& cursor, T* value) {
  if (!cursor.has(sizeof(T))) return false;
  std::memcpy(value, reinterpret_cast<const void*>(cursor.position), sizeof(T));
  cursor.position += sizeof(T);
  return true;
}
constexpr int kMaximumLebBytes = 10;
}  // namespace

bool DZRDwarfCursor::skip(std::uint64_t count) {
  if (!has(count)) return false;
  position += count;
  return true;
}

bool DZRDwarfCursor::readU8(std::uint8_t* value) { return readPlain(*this, value); }
bool DZRDwarfCursor::readU16(std::uint16_t* value) { return readPlain(*this, value); }
bool DZRDwarfCursor::readI16(std::int16_t* value) { return readPlain(*this, value); }
bool DZRDwarfCursor::readU32(std::uint32_t* value) { return readPlain(*this, value); }
bool DZRDwarfCursor::readI32(std::int32_t* value) { return readPlain(*this, value); }
bool DZRDwarfCursor::readU64(std::uint64_t* value) { return readPlain(*this, value); }

bool DZRDwarfCursor::readULEB128(std::uint64_t* value) {
  std::uint64_t result = 0;
  for (int i = 0; i < kMaximumLebBytes; ++i) {
    std::uint8_t byte;
    if (!readU8(&byte)) return false;
    const int shift = 7 * i;
    // Bits past 64 are dropped: on the tenth byte (shift 63) only the lowest payload bit still
    // fits.
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  // Ten bytes, each with the continuation bit set: the value is too long.
  return false;
}

bool DZRDwarfCursor::readSLEB128(std::int64_t* value) {
  std::uint64_t result = 0;
  for (int i = 0; i < kMaximumLebBytes; ++i) {
    std::uint8_t byte;
    if (!readU8(&byte)) return false;
    const int shift = 7 * i;
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      const int filled = shift + 7;
      // Sign-extends from the last payload bit: the single byte 0x7f gives filled 7 with bit 0x40
      // set, so the upper 57 bits are set and the value is -1.
      if (filled < 64 && (byte & 0x40)) result |= ~std::uint64_t{0} << filled;
      *value = static_cast<std::int64_t>(result);
      return true;
    }
  }
  return false;
}

bool DZRDwarfCursor::readString(const char** text) {
  const std::uintptr_t start = position;
  while (position < end) {
    if (*reinterpret_cast<const char*>(position++) == '\0') {
      *text = reinterpret_cast<const char*>(start);
      return true;
    }
  }
  // An unterminated string puts the position back where it was before the call.
  position = start;
  return false;
}

bool DZRDwarfCursor::readInitialLength(std::uint64_t* length) {
  std::uint32_t shortLength;
  if (!readU32(&shortLength)) return false;
  if (shortLength != 0xffffffffu) {
    *length = shortLength;
    return true;
  }
  return readU64(length);
}

std::uint64_t DZRDwarfCursor::readEncodedPointer(std::uint8_t encoding, std::uintptr_t dataBase) {
  if (encoding == kEhPeOmit) return 0;
  // Taken before the read because pc-relative values count from the field's own address: an sdata4
  // of -0x100 at 0x1000 under kEhPePcrel yields 0xF00.
  const std::uintptr_t fieldStart = position;
  std::uint64_t value = 0;
  bool read = false;
  switch (encoding & 0x0f) {
    case kEhPeAbsptr:
    case kEhPeUdata8:
    case kEhPeSdata8: read = readU64(&value); break;
    case kEhPeUleb128: read = readULEB128(&value); break;
    case kEhPeUdata2: { std::uint16_t v; read = readU16(&v); value = v; break; }
    case kEhPeUdata4: { std::uint32_t v; read = readU32(&v); value = v; break; }
    case kEhPeSleb128: { std::int64_t v; read = readSLEB128(&v); value = static_cast<std::uint64_t>(v); break; }
    case kEhPeSdata2: { std::int16_t v; read = readI16(&v); value = static_cast<std::uint64_t>(std::int64_t{v}); break; }
    case kEhPeSdata4: { std::int32_t v; read = readI32(&v); value = static_cast<std::uint64_t>(std::int64_t{v}); break; }
    default:
      DZR_UNWIND_LOG_ERROR("Unhandled: encoding 0x%02x", encoding);
      return kDwarfInvalidAddress;
  }
  if (!read) return kDwarfInvalidAddress;
  // The 0x70 bits choose the base; 0 means the value is absolute.
  switch (encoding & 0x70) {
    case 0: break;
    case kEhPePcrel: value += fieldStart; break;
    case kEhPeDatarel:
      if (dataBase == 0) {
        DZR_UNWIND_LOG_ERROR("Unhandled: relative encoding 0x%02x", encoding);
        return kDwarfInvalidAddress;
      }
      value += dataBase;
      break;
    default:
      DZR_UNWIND_LOG_ERROR("Unhandled: relative encoding 0x%02x", encoding);
      return kDwarfInvalidAddress;
  }
  // An indirect value is the address of a word holding the pointer, so that word is read.
  if (encoding & kEhPeIndirect) {
    std::uint64_t target;
    if (value == 0 || !DZRUnwindReadWord(value, &target)) return kDwarfInvalidAddress;
    value = target;
  }
  return value;
}

}  // namespace crash_unwind
