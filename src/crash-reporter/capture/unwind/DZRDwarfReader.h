#pragma once
// Reading the primitive values of DWARF call-frame tables in place, never past the end of the range the
// cursor was given: every read of a table that lies or is cut short fails instead of running off.
#include <cstdint>

namespace crash_unwind {

inline constexpr std::uint64_t kDwarfInvalidAddress = ~std::uint64_t{0};

// DWARF EH pointer encodings.
enum : std::uint8_t {
  kEhPeAbsptr = 0x00, kEhPeUleb128 = 0x01, kEhPeUdata2 = 0x02, kEhPeUdata4 = 0x03, kEhPeUdata8 = 0x04,
  kEhPeSleb128 = 0x09, kEhPeSdata2 = 0x0a, kEhPeSdata4 = 0x0b, kEhPeSdata8 = 0x0c,
  kEhPePcrel = 0x10, kEhPeDatarel = 0x30, kEhPeIndirect = 0x80, kEhPeOmit = 0xff,
};

struct DZRDwarfCursor {
  std::uintptr_t position = 0;
  std::uintptr_t end = 0;  // one past the last readable byte

  bool atEnd() const { return position >= end; }
  bool has(std::uint64_t count) const { return position <= end && count <= end - position; }
  bool skip(std::uint64_t count);

  bool readU8(std::uint8_t* value);
  bool readU16(std::uint16_t* value);
  bool readI16(std::int16_t* value);
  bool readU32(std::uint32_t* value);
  bool readI32(std::int32_t* value);
  bool readU64(std::uint64_t* value);
  // LEB128 values of at most 10 bytes (a 64-bit value needs that many); a longer one fails.
  bool readULEB128(std::uint64_t* value);
  bool readSLEB128(std::int64_t* value);
  // A NUL-terminated string inside the range; *text points at it in place.
  bool readString(const char** text);
  // The DWARF initial length: a u32, or 0xFFFFFFFF followed by a u64.
  bool readInitialLength(std::uint64_t* length);
  // A pointer in an EH encoding. dataBase is the base of data-relative values (0: none allowed).
  // Omit yields 0 and reads nothing; every failure yields kDwarfInvalidAddress.
  std::uint64_t readEncodedPointer(std::uint8_t encoding, std::uintptr_t dataBase = 0);
};

}  // namespace crash_unwind
