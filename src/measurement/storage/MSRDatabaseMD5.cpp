// The metadata fingerprint: identity of content, not security.
#include <glib.h>

#include "measurement/storage/MSRDatabaseSeams.h"

// Returns the last 8 of the 16 MD5 digest bytes as a big-endian integer. When digest byte 8 is
// 0x80 or more, the result is negative.
std::int64_t msr_64LSBMD5(std::span<const std::uint8_t> bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
  g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[16];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  std::uint64_t value = 0;
  for (int i = 8; i < 16; ++i) value = (value << 8) | digest[i];
  return static_cast<std::int64_t>(value);
}
