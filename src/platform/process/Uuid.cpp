/*
 * Fills 16 bytes from getrandom, stamps the version 4 and variant bits on them, and writes them as
 * grouped upper-case hexadecimal.
 */
#include "platform/process/Uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform::process {

UuidBytes makeUuidBytes() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop resumes at filled; an EINTR failure
    // simply retries.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // No kernel randomness: the C++ library's source is the next best.
      std::random_device device;
      for (; filled < bytes.size(); ++filled) bytes[filled] = static_cast<std::uint8_t>(device());
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuidString(const UuidBytes& bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, that is 8-4-4-4-12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string makeUuidString() { return uuidString(makeUuidBytes()); }

}  // namespace platform::process
