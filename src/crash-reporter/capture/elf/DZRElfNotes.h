#pragma once
// Walks ELF notes through a reader callback, so that the same bounded code serves a mapped file and, at
// crash time, an image in memory read through safe copies. Allocates nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::uint32_t kDZRElfNoteGnuBuildId = 3;  // NT_GNU_BUILD_ID
// Longest build-id kept; the common ones are 20 (sha1) and 16 (md5, uuid) bytes.
inline constexpr std::size_t kDZRElfMaxBuildIdLength = 64;

// read(offset, out, size) -> bool reads bytes of the note area [0, areaSize). Answers the length of the
// "GNU" build-id note's descriptor copied into out (at most capacity bytes), or 0 when there is none.
// alignment is the area's alignment (4, or 8 for 8-aligned note segments).
template <class Reader>
std::size_t DZRElfFindBuildIdNote(Reader&& read, std::uint64_t areaSize, std::uint64_t alignment, std::uint8_t* out,
                                  std::size_t capacity) {
  const std::uint64_t align = alignment == 8 ? 8 : 4;
  auto roundUp = [align](std::uint64_t v) { return (v + align - 1) & ~(align - 1); };
  std::uint64_t at = 0;
  for (int guard = 0; guard < 4096 && at + 12 <= areaSize; guard++) {
    std::uint32_t header[3];  // namesz, descsz, type
    if (!read(at, header, sizeof header)) return 0;
    const std::uint64_t nameSize = header[0], descSize = header[1];
    const std::uint64_t nameAt = at + 12;
    const std::uint64_t descAt = nameAt + roundUp(nameSize);
    const std::uint64_t next = descAt + roundUp(descSize);
    if (next > areaSize || next <= at) return 0;
    if (header[2] == kDZRElfNoteGnuBuildId && nameSize == 4 && descSize > 0) {
      char name[4];
      if (read(nameAt, name, 4) && std::memcmp(name, "GNU", 4) == 0) {
        std::size_t length = descSize < capacity ? static_cast<std::size_t>(descSize) : capacity;
        return read(descAt, out, length) ? length : 0;
      }
    }
    at = next;
  }
  return 0;
}

// Lower-case hexadecimal text of bytes into out (2 * size + 1 bytes, terminated).
inline void DZRElfHexEncode(const std::uint8_t* bytes, std::size_t size, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < size; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * size] = '\0';
}
