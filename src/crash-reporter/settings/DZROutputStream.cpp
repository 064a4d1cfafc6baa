/*
 * Appends written bytes in memory while open; writes when closed answer -1.
 */
#include "crash-reporter/settings/DZROutputStream.h"

long DZRMemoryOutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  if (!opened_) return -1;
  bytes_.insert(bytes_.end(), bytes, bytes + length);
  return static_cast<long>(length);
}
